// The application's own pages: the bubble ("/floating") and the summons card ("/summon").
// One plain module: the page shell loads exactly one script, so there is nothing to bundle.

// Written in by the build (a compiled-in setting of the variant).
const ALERT_SOUND_URL = "__PK_ALERT_SOUND_URL__";
const ALERT_VOLUME = 0.5;
const DRAG_THRESHOLD = 4; // CSS pixels from the press point
const POPOVER_HIDE_DELAY = 300; // ms

// ---- page bridge -------------------------------------------------------------------

// Async so that a missing or throwing bridge still ends up as a rejected promise.
async function invoke(command, args) {
  return window.pebblekin.invoke(command, args);
}

function windowCommand(command, extra = {}) {
  return invoke(`window.${command}`, { label: window.pebblekin.windowLabel, ...extra });
}

const outerPosition = () => windowCommand("outer_position");
const scaleFactor = () => windowCommand("scale_factor");
const startDragging = () => windowCommand("start_dragging");
const setLogicalPosition = (x, y) => windowCommand("set_position", { value: { Logical: { x, y } } });

// ---- DOM helpers -------------------------------------------------------------------

function applyStyle(node, style) {
  for (const [property, value] of Object.entries(style)) node.style.setProperty(property, String(value));
}

function h(tag, style = {}, children = []) {
  const node = document.createElement(tag);
  applyStyle(node, style);
  node.append(...children);
  return node;
}

const SVG_NS = "http://www.w3.org/2000/svg";

function svg(tag, attributes = {}, children = []) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  node.append(...children);
  return node;
}

// An element that is present only while shown. It enters and leaves with an animation
// between frames(0) (hidden) and frames(1) (shown); a change of mind mid-way animates
// back from the values it stands at, and a leaving element stays until its exit ends.
function presence(node, { frames, duration, easing, insert, onEnter = () => {} }) {
  let shown = false;
  let animation = null;
  const set = (on) => {
    if (on === shown) return;
    shown = on;
    let from = 0;
    if (animation) {
      from = Number(getComputedStyle(node).opacity);
      animation.cancel();
      animation = null;
    } else if (!on) {
      return;
    }
    if (!node.isConnected) {
      from = 0;
      onEnter();
      insert(node);
    }
    const to = on ? 1 : 0;
    const current = node.animate([frames(from), frames(to)], { duration, easing, fill: "both" });
    animation = current;
    current.onfinish = () => {
      if (animation !== current || shown) return;
      animation.cancel();
      animation = null;
      node.remove();
    };
  };
  // Gone at once, with no exit to play.
  set.dismiss = () => {
    shown = false;
    animation?.cancel();
    animation = null;
    node.remove();
  };
  return set;
}

// ---- window drag shared by both pages ----------------------------------------------

// Press point in screen CSS pixels and the window's press-time position in logical
// units (outer position / scale factor). Moves act once both are known and the travel
// reaches the threshold; every move sets the position afresh from the press.
function windowDrag({ readFailed, moveFailed, movesWindow }) {
  let point = null;
  let origin = null;
  let press = 0; // answers of an ended or replaced press are dropped

  return {
    async press(event) {
      point = { x: event.screenX, y: event.screenY };
      const mine = ++press;
      try {
        const [position, scale] = await Promise.all([outerPosition(), scaleFactor()]);
        if (mine === press) origin = { x: position.x / scale, y: position.y / scale };
      } catch (error) {
        readFailed(error);
      }
    },
    // True when the move passed the threshold.
    move(event) {
      if (!point || !origin) return false;
      const dx = event.screenX - point.x;
      const dy = event.screenY - point.y;
      if (Math.sqrt(dx * dx + dy * dy) < DRAG_THRESHOLD) return false;
      let request = null;
      if (event.pointerType === "mouse") request = startDragging();
      else if (movesWindow(event.pointerType)) request = setLogicalPosition(origin.x + dx, origin.y + dy);
      request?.catch(moveFailed);
      return true;
    },
    end() {
      point = null;
      origin = null;
      ++press;
    },
  };
}

// Capture fails for a pointer that is already gone; the press goes on without it.
function capture(node, event) {
  try {
    node.setPointerCapture(event.pointerId);
  } catch {}
}

function releaseCapture(node, event) {
  try {
    node.releasePointerCapture(event.pointerId);
  } catch {}
}

// ---- bubble page -------------------------------------------------------------------

function popoverRow({ emoji, label, color, onClick }) {
  const emojiSpan = h("span", { "font-size": "16px", "line-height": 1 }, [emoji]);
  const labelSpan = h("span", {
    "font-size": "13px",
    transition: "color 0.15s, font-weight 0.15s",
    "font-family": "-apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif",
  }, [label]);
  const row = h("div", {
    display: "flex",
    "align-items": "center",
    gap: "8px",
    padding: "10px 14px",
    cursor: "pointer",
    "border-radius": "0",
    transition: "background 0.15s",
  }, [emojiSpan, labelSpan]);

  const setHovered = (hovered) => {
    applyStyle(row, { background: hovered ? `${color}15` : "transparent" });
    applyStyle(labelSpan, { "font-weight": hovered ? 600 : 500, color: hovered ? color : "#374151" });
  };
  setHovered(false);
  row.addEventListener("mouseenter", () => setHovered(true));
  row.addEventListener("mouseleave", () => setHovered(false));
  row.addEventListener("click", onClick);
  return { row, reset: () => setHovered(false) };
}

function bubbleRim() {
  const gradient = svg("linearGradient", { id: "ringGrad", x1: "0%", y1: "0%", x2: "100%", y2: "100%" }, [
    svg("stop", { offset: "0%", "stop-color": "#38bdf8" }),
    svg("stop", { offset: "100%", "stop-color": "#f472b6" }),
  ]);
  const canvas = svg("svg", { width: "60", height: "60" }, [
    svg("defs", {}, [gradient]),
    svg("circle", { cx: "30", cy: "30", r: "28.5", fill: "none", stroke: "url(#ringGrad)", "stroke-width": "3" }),
  ]);
  applyStyle(canvas, { position: "absolute", top: 0, left: 0, "pointer-events": "none" });
  return canvas;
}

const discLook = (raised) => ({
  "background-color": raised ? "rgba(255,255,255,0.45)" : "rgba(255,255,255,0.25)",
  "box-shadow": raised ? "0 12px 28px rgba(0,0,0,0.28)" : "0 8px 20px rgba(0,0,0,0.2)",
  transform: raised ? "scale(1.08)" : "scale(1)",
});

function bubblePage() {
  let dragging = false;
  let hideTimer = null;
  // Hidden since the pointer last came in. A window taken away from under the pointer gets
  // no leave, so the engine still counts the pointer inside and would not report it
  // entering again: its first move in the page counts as the entry.
  let unseen = false;

  const drag = windowDrag({
    readFailed: (error) => console.error(error),
    moveFailed: (error) => console.error(error),
    movesWindow: () => true,
  });

  const logo = h("img", { width: "36px", height: "36px", "object-fit": "contain", "pointer-events": "none" });
  logo.src = "/logo.png";

  const disc = h("div", {
    width: "60px",
    height: "60px",
    "border-radius": "50%",
    "backdrop-filter": "blur(10px)",
    "-webkit-backdrop-filter": "blur(10px)",
    transition: "transform 0.2s, box-shadow 0.2s, background-color 0.2s",
    cursor: "grab",
    display: "flex",
    "align-items": "center",
    "justify-content": "center",
    "touch-action": "none",
    "z-index": 10,
    position: "relative",
    ...discLook(false),
  }, [bubbleRim(), logo]);

  const anchor = h("div", { position: "relative", width: "60px", height: "60px" }, [disc]);
  const area = h("div", {
    width: "160px",
    height: "160px",
    display: "flex",
    "align-items": "center",
    "justify-content": "center",
    "background-color": "transparent",
  }, [anchor]);

  async function restore() {
    if (dragging) return;
    // At rest at once, and drawn so before the window goes: its view shows the frame it drew
    // last when the window comes back.
    putAtRest();
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    try {
      await invoke("restore_main", {});
    } catch (error) {
      console.error(error);
    }
  }

  const { row, reset: resetRow } = popoverRow({
    emoji: "🏠",
    label: "显示主界面",
    color: "#3b82f6",
    onClick: (event) => {
      event.stopPropagation();
      restore();
    },
  });

  const popover = h("div", {
    position: "absolute",
    bottom: "72px",
    left: "50%",
    transform: "translateX(-50%)",
    width: "140px",
    background: "rgba(255,255,255,0.92)",
    "backdrop-filter": "blur(20px)",
    "-webkit-backdrop-filter": "blur(20px)",
    "border-radius": "16px",
    border: "1px solid rgba(255,255,255,0.6)",
    "box-shadow": "0 8px 32px rgba(0,0,0,0.18), 0 1px 0 rgba(255,255,255,0.8) inset",
    overflow: "hidden",
    "pointer-events": "auto",
  }, [row]);

  const arrow = h("div", {
    position: "absolute",
    bottom: "64px",
    left: "50%",
    transform: "translateX(-50%)",
    width: 0,
    height: 0,
    "border-left": "6px solid transparent",
    "border-right": "6px solid transparent",
    "border-top": "6px solid rgba(255,255,255,0.92)",
    "pointer-events": "none",
    filter: "drop-shadow(0 2px 4px rgba(0,0,0,0.1))",
  });

  // Document order: popover, arrow, disc.
  const showPopover = presence(popover, {
    // The shift and scale ride on the centring shift, so the popover stays centred.
    frames: (p) => ({
      opacity: p,
      transform: `translateX(-50%) translateY(${8 * (1 - p)}px) scale(${0.92 + 0.08 * p})`,
    }),
    duration: 180,
    easing: "cubic-bezier(0, 0, 0.58, 1)",
    insert: (node) => anchor.insertBefore(node, arrow.isConnected ? arrow : disc),
    onEnter: resetRow,
  });
  const showArrow = presence(arrow, {
    frames: (p) => ({ opacity: p }),
    duration: 300,
    easing: "cubic-bezier(0.25, 0.1, 0.35, 1)",
    insert: (node) => anchor.insertBefore(node, disc),
  });

  function setPopoverShown(on) {
    showPopover(on);
    showArrow(on);
    applyStyle(disc, discLook(on));
  }

  function pointerIn() {
    unseen = false;
    clearTimeout(hideTimer);
    hideTimer = null;
    setPopoverShown(true);
  }

  function pointerOut() {
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      hideTimer = null;
      setPopoverShown(false);
    }, POPOVER_HIDE_DELAY);
  }

  // Popover shown cleared with nothing left to play: no exit, no transition of the disc.
  function putAtRest() {
    clearTimeout(hideTimer);
    hideTimer = null;
    showPopover.dismiss();
    showArrow.dismiss();
    const transition = disc.style.getPropertyValue("transition");
    disc.style.setProperty("transition", "none");
    applyStyle(disc, discLook(false));
    void getComputedStyle(disc).transform; // the rest look is taken now, without its transition
    disc.style.setProperty("transition", transition);
  }

  // A hidden page draws no frames: an exit begun as the window went away would be played
  // when it comes back, wherever the pointer is then.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "hidden") return;
    unseen = true;
    putAtRest();
  });

  area.addEventListener("pointermove", () => {
    if (unseen) pointerIn();
  });

  for (const node of [area, popover]) {
    node.addEventListener("mouseenter", pointerIn);
    node.addEventListener("mouseleave", pointerOut);
  }

  disc.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    dragging = false;
    // The mouse too: pressed on the rim of a disc that a drag against the screen's edge left
    // mostly off screen, the first moves are already off the disc.
    capture(disc, event);
    drag.press(event);
  });
  disc.addEventListener("pointermove", (event) => {
    if (drag.move(event)) dragging = true;
  });
  const release = async (event) => {
    releaseCapture(disc, event);
    if (!dragging && event.button === 0) await restore();
    drag.end();
    dragging = false;
  };
  disc.addEventListener("pointerup", release);
  disc.addEventListener("pointercancel", release);
  disc.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    invoke("show_floating_menu", {});
  });

  return { node: area, mounted() {} };
}

// ---- summons page ------------------------------------------------------------------

const DEFAULT_MESSAGE = "请立即到办公室一趟";
const INITIAL_NAMES = "学生";
const NAMES_SEPARATOR = "，";

// The summons text as the shown names and message, or absent for an empty list.
// Throws for text that is not JSON and for a list that holds JSON null.
function readSummons(text) {
  const value = JSON.parse(text);
  const records = Array.isArray(value) ? value : [value];
  if (records.length === 0) return null;
  if (records.some((record) => record === null)) throw new TypeError("a summons record is null");
  const nameOf = (record) => (record.studentName == null ? "" : String(record.studentName));
  const message = records[0].message;
  return {
    names: records.map(nameOf).join(NAMES_SEPARATOR),
    message: typeof message === "string" && message !== "" ? message : DEFAULT_MESSAGE,
  };
}

// The alert sounds under way. An element nothing refers to may be collected before its
// player has fetched anything, and a busy page collects often: each is held until it has
// played or failed.
const sounding = new Set();

// Right after a window comes into sight its page may not start media yet: play() is then
// refused as not allowed, and allowed a moment later. Such a refusal is tried again, each
// time a little later, for about this long in all.
const REFUSED_PLAY_RETRY_MS = [250, 250, 500, 500, 1000, 1000, 2000, 2000, 2000];

function playAlert() {
  try {
    const sound = new Audio(ALERT_SOUND_URL);
    sound.volume = ALERT_VOLUME;
    sounding.add(sound);
    // Each element holds a media player until it is collected, which may be never while
    // the page idles: one that has played or failed lets its player go at once.
    const release = () => {
      if (!sounding.delete(sound)) return;
      sound.removeAttribute("src");
      sound.load();
    };
    sound.addEventListener("ended", release, { once: true });
    sound.addEventListener("error", release, { once: true });
    let refusals = 0;
    const play = () => {
      if (!sounding.has(sound)) return;
      sound.play()?.catch((error) => {
        if (error?.name === "NotAllowedError" && refusals < REFUSED_PLAY_RETRY_MS.length) {
          setTimeout(play, REFUSED_PLAY_RETRY_MS[refusals++]);
        } else {
          release();
        }
      });
    };
    play();
  } catch {
    // no sound is no failure
  }
}

// Building an audio element's media player holds the page's thread for tens of
// milliseconds, and started in the same task as a summons handed over at load it may never
// fetch its sound: it starts once the frame with the new names is drawn, or after
// SOUND_FALLBACK_MS when no frame comes (a page hidden or not yet in sight draws none).
const SOUND_FALLBACK_MS = 1000;

function afterDrawnOrSoon(run) {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    run();
  };
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, SOUND_FALLBACK_MS);
}

// A whole class does not fit the card: the names and the message each wrap (also inside a
// word without break points) and then scroll in a box of their own. Each box keeps its
// share of the room, or all it needs when that is less, and gives the rest up to the other,
// so the heading and the button always stay in the window.
const CARD_MARGIN = "8px"; // between the card and the window's edge, at the least
const HEADING_ROOM = "43px"; // the heading and its margin, above the names
const NAMES_SHARE = "56px"; // a line and a half of names
const MESSAGE_SHARE = "81px"; // the message box with one line
const scrolling = { "overflow-y": "auto", "overflow-wrap": "anywhere", "min-height": 0 };
// A flex item shrinks to no less than the smaller of its content and its stated height.
const yielding = (share) => ({
  height: share,
  "flex-basis": "content",
  "flex-shrink": 1,
  display: "flex",
  "flex-direction": "column",
});

// One notch of the wheel moves the box by whole lines, and never more than it shows, so
// that each line can be brought whole into sight: the view's own step (about 60 px) is
// more than a box of a line and a half and would cut the lines at its edges. Small steps
// (a touchpad's) add up to a line.
function scrollsByLines(box) {
  let pending = 0;
  box.addEventListener("wheel", (event) => {
    const line = parseFloat(getComputedStyle(box).lineHeight);
    if (event.ctrlKey || event.deltaY === 0 || !(line > 0)) return;
    event.preventDefault();
    const fit = Math.max(1, Math.floor(box.clientHeight / line));
    const step = { [WheelEvent.DOM_DELTA_LINE]: line, [WheelEvent.DOM_DELTA_PAGE]: fit * line }[event.deltaMode] ?? 1;
    const delta = event.deltaY * step;
    if (Math.sign(delta) !== Math.sign(pending)) pending = 0;
    pending += delta;
    const lines = Math.max(-fit, Math.min(fit, Math.trunc(pending / line)));
    if (lines === 0) return;
    pending = 0;
    const top = (Math.round(box.scrollTop / line) + lines) * line;
    box.scrollTop = Math.max(0, Math.min(top, box.scrollHeight - box.clientHeight));
  }, { passive: false });
}

function summonPage() {
  const namesLine = h("p", {
    "font-size": "30px",
    "font-weight": 900,
    color: "#3b82f6",
    margin: 0,
    "line-height": 1.2,
    ...scrolling,
  });
  const messageLine = h("p", { "font-size": "20px", "font-weight": "bold", color: "#1f2937", margin: 0, ...scrolling });
  // A box with more than it shows takes the pointer, so that the wheel and its scroll bar
  // scroll it; a box that shows all it holds lets presses through to the card.
  const takesPointer = (box) =>
    box.style.setProperty("pointer-events", box.scrollHeight > box.clientHeight ? "auto" : "none");
  const boxes = [namesLine, messageLine];
  scrollsByLines(namesLine);
  const resized = new ResizeObserver(() => boxes.forEach(takesPointer));
  boxes.forEach((box) => resized.observe(box));
  const show = ({ names, message }) => {
    namesLine.textContent = names;
    messageLine.replaceChildren("“ ", message, " ”");
    boxes.forEach((box) => {
      box.scrollTop = 0;
      takesPointer(box);
    });
  };
  show({ names: INITIAL_NAMES, message: DEFAULT_MESSAGE });

  const button = h("button", {
    width: "100%",
    height: "56px",
    "border-radius": "20px",
    "background-color": "#1f2937",
    color: "#fff",
    "font-size": "20px",
    "font-weight": 900,
    border: "none",
    cursor: "pointer",
    "box-shadow": "0 10px 15px -3px rgba(0, 0, 0, 0.1)",
    transition: "all 0.2s",
    "margin-top": "8px",
    "flex-shrink": 0,
  }, ["已收到指令"]);
  button.addEventListener("click", async () => {
    try {
      await invoke("hide_summon", {});
    } catch (error) {
      console.error("hide_summon error", error);
    }
  });

  const card = h("div", {
    width: "100%",
    "max-width": "460px",
    "background-color": "#fff",
    "border-radius": "30px",
    "box-shadow": "0 25px 50px -12px rgba(0, 0, 0, 0.25)",
    border: "4px solid rgba(59, 130, 246, 0.2)",
    overflow: "hidden",
    padding: "30px",
    display: "flex",
    "flex-direction": "column",
    "align-items": "center",
    "text-align": "center",
    gap: "24px",
    "box-sizing": "border-box",
    "max-height": `calc(100vh - 2 * ${CARD_MARGIN})`,
  }, [
    h("div", {
      height: "80px",
      width: "80px",
      "border-radius": "24px",
      "background-color": "#3b82f6",
      color: "#fff",
      display: "flex",
      "align-items": "center",
      "justify-content": "center",
      "box-shadow": "0 10px 15px -3px rgba(59, 130, 246, 0.3)",
      "pointer-events": "none",
      "font-size": "40px",
      "flex-shrink": 0,
    }, ["📢"]),
    h("div", { "pointer-events": "none", ...yielding(`calc(${HEADING_ROOM} + ${NAMES_SHARE})`) }, [
      h("h2", { "font-size": "24px", "font-weight": 900, color: "#1f2937", margin: "0 0 8px 0", "flex-shrink": 0 },
        ["✨ 办公室传唤 ✨"]),
      namesLine,
    ]),
    h("div", {
      width: "100%",
      "background-color": "rgba(243, 244, 246, 0.5)",
      "border-radius": "20px",
      padding: "24px",
      border: "2px solid rgba(229, 231, 235, 0.5)",
      "pointer-events": "none",
      "box-sizing": "border-box",
      ...yielding(MESSAGE_SHARE),
    }, [messageLine]),
    button,
  ]);

  const area = h("div", {
    width: "100vw",
    height: "100vh",
    display: "flex",
    "align-items": "center",
    "justify-content": "center",
    "background-color": "transparent",
    padding: "20px",
    "box-sizing": "border-box",
    "font-family": "system-ui, -apple-system, sans-serif",
    "touch-action": "none",
  }, [card]);

  const drag = windowDrag({
    readFailed: (error) => console.error("Failed to get window position:", error),
    moveFailed: (error) => console.error("Failed to drag summon window:", error),
    movesWindow: (type) => type === "touch" || type === "pen",
  });
  area.addEventListener("pointerdown", (event) => {
    // The button and a box that scrolls (its scroll bar overlays its text) do their own work.
    if (event.target.tagName === "BUTTON" || boxes.includes(event.target)) return;
    if (event.pointerType === "touch") capture(area, event);
    drag.press(event);
  });
  area.addEventListener("pointermove", (event) => drag.move(event));
  const release = (event) => {
    if (event.pointerType === "touch" || event.pointerType === "pen") releaseCapture(area, event);
    drag.end();
  };
  area.addEventListener("pointerup", release);
  area.addEventListener("pointercancel", release);

  // A summons handed again to the page loaded anew after its web process ended is shown
  // again without its sound, which played the first time.
  let restoring = false;

  function onSummons(event) {
    let summons;
    try {
      summons = readSummons(event.detail);
    } catch (error) {
      console.error("Parse summon error:", error);
      return;
    }
    if (!summons) return;
    show(summons);
    if (!restoring) afterDrawnOrSoon(playAlert);
  }

  // Keys meant for another window may come to the card as it comes up: the button has the
  // focus only once the user gives it (Tab), and loses it with every summons.
  const unfocusButton = () => button.blur();

  return {
    node: area,
    mounted() {
      document.addEventListener("contextmenu", (event) => event.preventDefault());
      window.dispatchSummonEvent = (text, options) => {
        restoring = options?.restored === true;
        try {
          window.dispatchEvent(new CustomEvent("summonData", { detail: text }));
        } finally {
          restoring = false;
        }
      };
      window.addEventListener("summonData", unfocusButton);
      window.addEventListener("summonData", onSummons);
      // A summons handed over while the page was still loading waits for this.
      window.dispatchEvent(new Event("summonReady"));
    },
  };
}

// ---- routes ------------------------------------------------------------------------

const ROUTES = [
  ["/floating", bubblePage],
  ["/summon", summonPage],
];

// Whole-path match: escapes decoded, letter case and trailing slashes ignored.
function routeFor(pathname) {
  let path = pathname;
  try {
    path = decodeURIComponent(pathname);
  } catch {
    // a malformed escape stays as written
  }
  path = path.replace(/\/+$/, "").toLowerCase();
  return ROUTES.find(([route]) => route === path)?.[1] ?? null;
}

const render = routeFor(window.location.pathname);
if (render) {
  const page = render();
  document.getElementById("root").append(page.node);
  page.mounted();
}
