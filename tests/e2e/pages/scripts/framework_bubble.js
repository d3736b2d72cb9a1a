// The bubble page's scenario on the framework, after framework_prelude.js.
loaded(async () => {
  check("label", label === "floating", label);
  const disc = document.querySelector("circle")?.closest("div");
  check("bubble page rendered", disc, document.body.innerHTML.length);
  const logo = document.querySelector("img");
  check("logo served as an image", await until(() => logo.complete && logo.naturalWidth === 640), logo.naturalWidth);

  const scale = await window.pebblekin.invoke("window.scale_factor", { label });
  const before = await window.pebblekin.invoke("window.outer_position", { label });
  pointer("pointerdown", disc, { pointerType: "pen", button: 0, screenX: 500, screenY: 500 });
  // Moves act once the press has read the window's position; each sets it afresh.
  const moved = await until(async () => {
    pointer("pointermove", disc, { pointerType: "pen", button: -1, screenX: 550, screenY: 500 });
    await sleep(50);
    const p = await window.pebblekin.invoke("window.outer_position", { label });
    return p.x === before.x + 50 * scale && p.y === before.y;
  });
  pointer("pointerup", disc, { pointerType: "pen", button: 0, screenX: 550, screenY: 500 });
  check("a pen travel of 50 moves the window 50 logical units", moved, { before, scale });

  pointer("pointerdown", disc, { pointerType: "mouse", button: 0, screenX: 10, screenY: 10 });
  await sleep(200);
  pointer("pointerup", disc, { pointerType: "mouse", button: 0, screenX: 10, screenY: 10 });
  const restored = await until(async () => (await seen()).length > 0);
  check("a click sends restore_main with an empty object", restored && (await sentOnly("restore_main")), await seen());
});
