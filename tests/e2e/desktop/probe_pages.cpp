/*
 * Builds the HTML the desktop probe serves: local pages by path for its asset set, and the remote
 * and editing pages for its loopback server. Every page made by page() starts with a shared check
 * library, so check() and rejects() collect results and report() sends them to the native 'report'
 * command, with final marking the last batch. The checking scripts start from the load event; the
 * remote and editing checks end in report(true), and any of the three that throws records a failed
 * 'no exception' check and reports final. The bridge page reports with final false, then navigates
 * to /after.html, whose final report follows 1500 ms later.
 */
#include "probe_pages.hpp"

namespace pk::probe {

namespace {

// Shared by the checking pages: check() collects, report() hands the list over.
constexpr const char* check_lib = R"JS(
  window.results = [];
  window.check = function (name, ok, detail) {
    results.push({ name: name, ok: !!ok, detail: String(detail === undefined ? '' : detail) });
  };
  window.rejects = async function (p) {
    try { const v = await p; return { ok: false, value: 'resolved: ' + JSON.stringify(v) }; }
    catch (e) { return { ok: true, value: e }; }
  };
  window.report = function (final) { return pebblekin.invoke('report', { results: results, final: final }); };
)JS";

// Puts the check library and head_script into one head script, so both run before anything in the
// body; the bridge page relies on this to record what pebblekin was before its first page script.
// The body markup comes next and script last, after the elements it reaches. Nothing is escaped: a
// literal closing script tag in any part would end the script early, which is why the hostile
// reply text in the bridge checks is written with <\/script>.
std::string page(const std::string& head_script, const std::string& body, const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"UTF-8\"><script>" + std::string(check_lib) + head_script +
         "</script></head><body>" + body + "<script>" + script + "</script></body></html>";
}

// Local page checks of the bridge, run in `main`.
const char* bridge_checks = R"JS(
(async () => {
  check('bridge defined before the first page script', window.__early === 'object', window.__early);
  check('init script runs after the bridge', window.__init_saw_bridge === true, window.__init_saw_bridge);
  check('facility page scripts run after the bridge and before the init script', window.__init_saw_facility === true,
        window.__init_saw_facility);
  check('init script runs once in the top document', window.__init_runs === 1, window.__init_runs);
  check('window label', pebblekin.windowLabel === 'main', pebblekin.windowLabel);
  check('the page is told its pattern', pebblekin.pattern === 'brownfield', pebblekin.pattern);
  try { window.pebblekin = null; pebblekin.invoke = null; } catch (e) {}
  check('bridge object cannot be replaced', typeof window.pebblekin === 'object' && typeof pebblekin.invoke === 'function'
        && Object.isFrozen(pebblekin), typeof window.pebblekin);

  const echo = await pebblekin.invoke('echo', { a: [1, 'x', null], s: '\u00fc\u4e2d' });
  check('echo round trip', JSON.stringify(echo) === JSON.stringify({ a: [1, 'x', null], s: '\u00fc\u4e2d' }), JSON.stringify(echo));
  const nasty = "<\/script><script>window.__pwned=1<\/script>\u2028'\"`${1}\\";
  const back = await pebblekin.invoke('echo', { s: nasty });
  check('a reply holding script text stays data', back.s === nasty && window.__pwned === undefined, back.s);
  const none = await pebblekin.invoke('echo');
  check('missing arguments arrive as an empty object', JSON.stringify(none) === '{}', JSON.stringify(none));

  const nf = await rejects(pebblekin.invoke('no_such_command', {}));
  check('unknown command rejected with not-found text', nf.ok && nf.value === 'command no_such_command not found', nf.value);
  const bad = await rejects(pebblekin.invoke('needs_text', { payload: 5 }));
  check('argument failure names the key and the command',
        bad.ok && bad.value.includes('`payload`') && bad.value.includes('needs_text'), bad.value);
  const raw = await rejects(pebblekin.invoke('needs_text', new Uint8Array([1])));
  check('raw bytes where JSON is needed', raw.ok && raw.value.includes('raw bytes'), raw.value);
  const count = await pebblekin.invoke('byte_count', new Uint8Array([1, 2, 3, 250]).subarray(1));
  check('raw bytes body', count === 3, count);

  const later = await pebblekin.invoke('later', { v: 42 });
  check('answer given later from a worker thread', later.v === 42 && later.on_main === false, JSON.stringify(later));
  const many = await Promise.all([...Array(25).keys()].map(i => pebblekin.invoke(i % 2 ? 'later' : 'echo', { v: i })));
  check('concurrent calls settle their own promises', many.every((r, i) => r.v === i), JSON.stringify(many));

  // Framework commands, as the permission table allows them to a local page in `main`.
  const pos = await pebblekin.invoke('window.outer_position', { label: 'main' });
  check('window.outer_position answers a physical position', Number.isInteger(pos.x) && Number.isInteger(pos.y), JSON.stringify(pos));
  check('window.scale_factor', (await pebblekin.invoke('window.scale_factor', { label: 'main' })) === 1);
  const moved = await pebblekin.invoke('window.set_position', { label: 'main', value: { Logical: { x: 40, y: 30 } } });
  const now = await pebblekin.invoke('window.outer_position', { label: 'main' });
  check('window.set_position with a logical position', moved === null && now.x === 40 && now.y === 30, JSON.stringify(now));
  const badpos = await rejects(pebblekin.invoke('window.set_position', { label: 'main', value: { Physical: { x: 1.5, y: 0 } } }));
  check('window.set_position refuses a fractional physical position',
        badpos.ok && badpos.value.includes('`value`') && badpos.value.includes('window.set_position'), badpos.value);
  const nolabel = await rejects(pebblekin.invoke('window.outer_position', {}));
  check('a window command without label', nolabel.ok && nolabel.value.includes('`label`'), nolabel.value);
  const other = await rejects(pebblekin.invoke('window.outer_position', { label: 'nowhere' }));
  check('a window command for an unknown label', other.ok && other.value === 'window nowhere not found', other.value);
  const monitor = await pebblekin.invoke('window.current_monitor', { label: 'main' });
  check('window.current_monitor', monitor && monitor.size.width === 1920, JSON.stringify(monitor));
  check('window.title', (await pebblekin.invoke('window.title', { label: 'main' })) === 'probe-bridge');
  check('window.is_visible', (await pebblekin.invoke('window.is_visible', { label: 'main' })) === true);
  const all = await pebblekin.invoke('window.get_all_windows', { label: 'main' });
  check('window.get_all_windows', all.includes('main'), JSON.stringify(all));
  const notOffered = await rejects(pebblekin.invoke('window.create', { label: 'x' }));
  check('a granted command the framework does not offer',
        notOffered.ok && notOffered.value === 'Command window.create is allowed but this framework does not offer it', notOffered.value);
  const minimize = await rejects(pebblekin.invoke('window.minimize', { label: 'main' }));
  check('a command the table does not name is refused',
        minimize.ok && minimize.value === 'Command window.minimize not allowed by ACL', minimize.value);
  const exitCmd = await rejects(pebblekin.invoke('process.exit', {}));
  check('process.exit is refused even for local pages', exitCmd.ok && exitCmd.value === 'Command process.exit not allowed by ACL', exitCmd.value);
  const viaFacility = await pebblekin.invoke('dialog.message', { message: 'hi' });
  check('a framework command goes to the facility of its module', viaFacility === 'dialog facility: message', viaFacility);
  const facilityUnknown = await rejects(pebblekin.invoke('dialog.open', {}));
  check('a granted command its facility does not know',
        facilityUnknown.ok && facilityUnknown.value === 'Command dialog.open is allowed but this framework does not offer it',
        facilityUnknown.value);
  const noFacility = await rejects(pebblekin.invoke('updater.check', {}));
  check('a granted command of a module without facility',
        noFacility.ok && noFacility.value === 'Command updater.check is allowed but this framework does not offer it',
        noFacility.value);
  check('app.name', (await pebblekin.invoke('app.name', {})) === 'Pebblekin');
  check('app.version', (await pebblekin.invoke('app.version', {})) === '1.0.42');
  check('app.identifier', typeof (await pebblekin.invoke('app.identifier', {})) === 'string');
  check('app.framework_version', typeof (await pebblekin.invoke('app.framework_version', {})) === 'string');

  // The local scheme: secure, and module scripts with CORS load from it.
  check('local pages are a secure context', window.isSecureContext === true, window.isSecureContext);
  check('a crossorigin module script loads from the local scheme', window.__module_ran === true, window.__module_ran);
  const fetched = await fetch('/frame.html');
  check('fetch from the local scheme', fetched.ok && (await fetched.text()).includes('frame'), fetched.status);
  const missing = await fetch('/no/such/route');
  check('an unknown path gets the page shell', missing.ok && (await missing.text()).includes('probe'), missing.status);

  const frame = document.getElementById('frame');
  const fw = frame.contentWindow;
  check('iframe gets no init script', fw.__init_runs === undefined, fw.__init_runs);
  check('iframe gets no bridge', fw.pebblekin === undefined, typeof fw.pebblekin);
  const keyless = await rejects(fw.webkit.messageHandlers.pebblekin.postMessage(
      JSON.stringify({ k: '0'.repeat(64), u: location.href, c: 'echo', a: {} })));
  check('message without the key is refused', keyless.ok, keyless.value);
  const topless = await rejects(window.webkit.messageHandlers.pebblekin.postMessage(
      JSON.stringify({ u: location.href, c: 'echo', a: {} })));
  check('message from the top frame without the key is refused', topless.ok, topless.value);

  // A message over 1 MiB (UTF-16 code units) is refused unread: by the page's script, and
  // natively for one posted past it.
  const bound = 1 << 20, tooLong = 'message refused: the message is larger than 1 MiB';
  const text = (r) => r.value && r.value.message ? r.value.message : String(r.value);
  const post = (m) => rejects(window.webkit.messageHandlers.pebblekin.postMessage(m));
  const fits = await pebblekin.invoke('echo', { s: 'x'.repeat(bound - 1000) });
  check('a call just under the bound goes through', fits.s.length === bound - 1000, fits.s.length);
  const long = await rejects(pebblekin.invoke('echo', { s: 'x'.repeat(bound) }));
  check('a call over the bound is refused', long.ok && long.value === tooLong, long.value);
  const bytes = await rejects(pebblekin.invoke('byte_count', new Uint8Array(bound)));
  check('raw bytes over the bound are refused', bytes.ok && bytes.value === tooLong, bytes.value);
  const direct = await post('x'.repeat(bound + 1));
  check('a long message posted past the script is refused natively', direct.ok && text(direct) === tooLong, text(direct));
  const wide = await post('\u4e2d'.repeat(bound));
  check('a message at the bound is read, three bytes a unit',
        wide.ok && text(wide) === 'message refused: malformed message', text(wide));
  const wider = await post('\u4e2d'.repeat(bound + 1));
  check('one unit more is refused unread', wider.ok && text(wider) === tooLong, text(wider));
  const echoAfter = await pebblekin.invoke('echo', { v: 7 });
  check('the bridge answers after a refusal', echoAfter.v === 7, JSON.stringify(echoAfter));

  await report(false);
  // A call still waiting when the page goes: its late answer must be dropped. Calls run in
  // the order sent, so once the echo is back the held call has been taken; a call not yet
  // taken when its page goes is refused instead.
  pebblekin.invoke('hold', {});
  await pebblekin.invoke('echo', { v: 8 });
  location.href = '/after.html';
})().catch(e => { check('no exception', false, e && e.stack ? e.stack : e); report(true); });
)JS";

}  // namespace

// A remote page (loopback HTTP) in `main`: remote grants only.
const char* remote_checks = R"JS(
(async () => {
  check('remote page has the bridge', pebblekin.windowLabel === 'main');
  check('the remote page is told its pattern', pebblekin.pattern === 'brownfield', pebblekin.pattern);
  const pos = await rejects(pebblekin.invoke('window.outer_position', { label: 'main' }));
  check('remote page may read the outer position', !pos.ok, pos.value);
  const set = await rejects(pebblekin.invoke('window.set_position', { label: 'main', value: { Physical: { x: 0, y: 0 } } }));
  check('remote page is refused set_position with the ACL text',
        set.ok && set.value === 'Command window.set_position not allowed by ACL', set.value);
  const size = await rejects(pebblekin.invoke('window.set_size', { label: 'main', value: { Physical: { width: 9, height: 9 } } }));
  check('remote page is refused set_size', size.ok && size.value === 'Command window.set_size not allowed by ACL', size.value);
  const restart = await rejects(pebblekin.invoke('process.restart', {}));
  check('remote page is refused process.restart', restart.ok && restart.value === 'Command process.restart not allowed by ACL', restart.value);
  const echo = await pebblekin.invoke('echo', { v: 1 });
  check('remote page may call application commands', echo.v === 1, JSON.stringify(echo));
  await report(true);
})().catch(e => { check('no exception', false, e && e.stack ? e.stack : e); report(true); });
)JS";

// A remote page with a text field: its own scripts are refused the clipboard, while the
// editing commands the native side runs (menus, accelerators) reach it.
namespace {

// Runs native editing commands against one field and checks after each that the page's own
// execCommand('paste') still returns false and leaves the text alone. A native command is awaited
// through the 'edit' command, but its effect on the field can come later, so until() polls every
// 50 ms, up to 100 times, about five seconds. Before every command but undo and redo the field is
// filled and fully selected, so copy and cut take the whole text and paste replaces it; undo and
// redo act on the previous step's edit, so the steps' order matters, as does each paste following
// its copy or cut.
const char* editing_checks = R"JS(
(async () => {
  const field = document.getElementById('field');
  const until = async (what) => {
    for (let i = 0; i < 100 && !what(); ++i) await new Promise(r => setTimeout(r, 50));
    return what();
  };
  const native = (command) => pebblekin.invoke('edit', { command: command });
  const pageRefused = (when) => {
    const before = field.value;
    field.focus();
    const answer = document.execCommand('paste');
    check('a page script of its own is refused paste ' + when, answer === false && field.value === before,
          answer + ' ' + JSON.stringify(field.value));
  };
  const copied = await pebblekin.invoke('clipboard_text');
  field.focus();
  pageRefused('before any native edit');

  // Each step: the field's text before, the native command, the text expected after.
  const steps = [
    ['', 'paste', copied, 'the clipboard text is pasted'],
    [copied, 'undo', '', 'undo takes the paste back'],
    ['', 'redo', copied, 'redo puts it in again'],
    ['copy me', 'copy', 'copy me', 'copy leaves the field'],
    ['', 'paste', 'copy me', 'the copied text is pasted'],
    ['cut me', 'cut', '', 'cut empties the field'],
    ['', 'paste', 'cut me', 'the cut text is pasted'],
  ];
  for (const [before, command, after, name] of steps) {
    if (command !== 'undo' && command !== 'redo') {
      field.value = before;
      field.focus();
      field.select();
    }
    await native(command);
    check('native ' + command + ': ' + name, await until(() => field.value === after), JSON.stringify(field.value));
    pageRefused('after native ' + command);
  }
  await report(true);
})().catch(e => { check('no exception', false, e && e.stack ? e.stack : e); report(true); });
)JS";

}  // namespace

// The input is the one the editing checks find by id 'field'; the checks wait for the load event,
// and the text a first paste must produce comes from the 'clipboard_text' command, which answers
// the probe's first argument.
std::string editing_page() {
  return page("", "<input id=\"field\" autofocus>",
              "window.addEventListener('load', () => {" + std::string(editing_checks) + "});");
}

// The remote checks expect a read of the outer position to resolve while set_position, set_size
// and process.restart are refused with the ACL text and an application command still answers;
// their final report lets the probe exit with its result.
std::string remote_page() {
  return page("", "<p>remote</p>", "window.addEventListener('load', () => {" + std::string(remote_checks) + "});");
}

std::vector<std::pair<std::string, std::string>> probe_pages() {
  return {
      {"/index.html", page("", "<p>probe</p>", "")},
      {"/loaded.html",
       page("", "<p>loaded</p>", "window.addEventListener('load', () => pebblekin.invoke('loaded', {}));")},
      {"/mod.js", "window.__module_ran = true;"},
      {"/bridge.html", page("window.__early = typeof window.pebblekin;",
                            "<script type=\"module\" crossorigin src=\"/mod.js\"></script>"
                            "<iframe id=\"frame\" src=\"/frame.html\"></iframe>",
                            "window.addEventListener('load', () => {" + std::string(bridge_checks) + "});")},
      {"/frame.html", "<!doctype html><html><body>frame</body></html>"},
      {"/after.html",
       page("", "<p>after</p>",
            "setTimeout(() => { check('page after navigation runs', pebblekin.windowLabel === 'main');"
            " check('init script runs again after navigation', window.__init_runs === 1, window.__init_runs);"
            " report(true); }, 1500);")},
      {"/drag.html", page("", "<p style=\"height:100vh;margin:0\">drag</p>",
                          "document.addEventListener('mousedown', () => {"
                          "  pebblekin.invoke('window.start_dragging', { label: pebblekin.windowLabel })"
                          "    .then(() => pebblekin.invoke('note', { text: 'drag started' }),"
                          "          e => pebblekin.invoke('note', { text: 'drag failed: ' + e }));"
                          "});"
                          "window.addEventListener('load', () => pebblekin.invoke('loaded', {}));")},
      {"/doomed.html", page("", "<p>doomed</p>", "pebblekin.invoke('hold', {});")},
  };
}

}  // namespace pk::probe
