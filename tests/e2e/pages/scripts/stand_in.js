// The stand-in bridge and the recorders: every invoke, every console error, every sound
// started. Answers come from `__pk.answer(command, fn)`; a throw rejects with the value.
// `__label` is defined before it: the window label the stand-in reports.
(() => {
  const calls = [];
  const consoleErrors = [];
  const sounds = [];
  const soundElements = [];
  const answers = new Map([
    ["window.outer_position", () => ({ x: 400, y: 300 })],
    ["window.scale_factor", () => 1],
  ]);
  window.__pk = {
    calls, consoleErrors, sounds, soundElements, refusals: [],
    answer(command, fn) { answers.set(command, fn); },
    commands() { return calls.map((c) => c.command); },
  };
  const text = (v) => (v instanceof Error ? `${v.name}: ${v.message}` : typeof v === "string" ? v : JSON.stringify(v));
  const error = console.error.bind(console);
  console.error = (...args) => {
    consoleErrors.push(args.map(text).join(" "));
    error(...args);
  };
  // `__pk.refusals`: the errors (DOMException names) the next plays are refused with, in turn.
  HTMLMediaElement.prototype.play = function () {
    sounds.push({ src: this.src, volume: this.volume, inDocument: this.isConnected });
    soundElements.push(this);
    const refusal = window.__pk.refusals.shift();
    return refusal ? Promise.reject(new DOMException("refused", refusal)) : Promise.resolve();
  };
  window.pebblekin = Object.freeze({
    windowLabel: __label,
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
      const fn = answers.get(command);
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          try { resolve(fn ? fn(args) : null); } catch (e) { reject(e); }
        }, 0);
      });
    },
  });
})();
