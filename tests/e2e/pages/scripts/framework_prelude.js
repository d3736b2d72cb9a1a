// Shared by both scenarios: a check list reported through the `report` test command.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const results = [];
const check = (name, ok, detail) => results.push({ name, ok: !!ok, detail: JSON.stringify(detail) });
async function until(pred, ms = 15000) {
  const start = performance.now();
  while (!(await pred()) && performance.now() - start < ms) await sleep(20);
  return pred();
}
const label = window.pebblekin.windowLabel;
const seen = () => window.pebblekin.invoke("commands_seen", {});
function pointer(type, target, init) {
  target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, isPrimary: true, ...init }));
}
// The application commands this window sent: exactly one, `command`, with an empty object.
async function sentOnly(command) {
  const s = await seen();
  return s.length === 1 && s[0].command === command && s[0].window === label && JSON.stringify(s[0].args) === "{}";
}
function loaded(fn) {
  window.addEventListener("load", () => fn().catch((e) => check("scenario ran", false, String(e)))
    .finally(() => window.pebblekin.invoke("report", { results, final: true })));
}
