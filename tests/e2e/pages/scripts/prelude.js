// In scope of every run(): small helpers for synthetic input.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const settle = () => sleep(30);
// Waits until pred() holds (at most 15 s: a loaded machine may take seconds for a frame);
// answers the time it held at.
async function until(pred) {
  const start = performance.now();
  while (!pred() && performance.now() - start < 15000) await sleep(10);
  return performance.now();
}
const pk = window.__pk;
function pointer(type, target, { pointerType = "mouse", button = 0, x = 0, y = 0, id = 1 } = {}) {
  return target.dispatchEvent(new PointerEvent(type, {
    bubbles: true, cancelable: true, composed: true, pointerId: id, isPrimary: true,
    pointerType, button, screenX: x, screenY: y,
  }));
}
function mouse(type, target) {
  return target.dispatchEvent(new MouseEvent(type, { bubbles: type !== "mouseenter" && type !== "mouseleave", cancelable: true }));
}
// A press on the target at (x, y), a move to each travel from there, and a release where
// the last move ended.
async function drag(target, pointerType, travel, { button = 0, x = 500, y = 500 } = {}) {
  pointer("pointerdown", target, { pointerType, button, x, y });
  await settle();
  for (const [dx, dy] of travel) {
    pointer("pointermove", target, { pointerType, button: -1, x: x + dx, y: y + dy });
    await settle();
  }
  const [dx, dy] = travel.at(-1) ?? [0, 0];
  pointer("pointerup", target, { pointerType, button, x: x + dx, y: y + dy });
  await settle();
}
