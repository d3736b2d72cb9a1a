// The summons page's scenario on the framework, after framework_prelude.js.
loaded(async () => {
  check("label", label === "summon", label);
  const names = () => document.querySelector("p")?.textContent;
  check("summons page rendered", names() === "学生", names());
  await window.pebblekin.invoke("summon_ready", {});
  check("a summons evaluated in the page shows on the card", await until(() => names() === "甲，乙\"</script>"), names());
  document.querySelector("button").click();
  const hidden = await until(async () => (await seen()).length > 0);
  check("the button sends hide_summon with an empty object", hidden && (await sentOnly("hide_summon")), await seen());
});
