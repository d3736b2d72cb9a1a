// Property: for random and hostile texts, the script the shell evaluates in the summons
// page calls window.dispatchSummonEvent once with exactly the text, and is pure ASCII.
// Usage: node summon_literal.test.mjs <summon_literal_tool>
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import test from 'node:test';
import vm from 'node:vm';

const tool = process.argv[2];
const seed = Number(process.env.PK_SEED ?? 20261216);

// The bytes a lenient UTF-8 writer produces for a JS string: lone surrogates are kept
// as their three-byte forms, the way a JSON "\ud800" escape is handed on.
function wtf8(str) {
  const out = [];
  for (let i = 0; i < str.length; i++) {
    let cp = str.charCodeAt(i);
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < str.length) {
      const lo = str.charCodeAt(i + 1);
      if (lo >= 0xdc00 && lo <= 0xdfff) {
        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        i++;
      }
    }
    if (cp < 0x80) out.push(cp);
    else if (cp < 0x800) out.push(0xc0 | (cp >> 6), 0x80 | (cp & 63));
    else if (cp < 0x10000) out.push(0xe0 | (cp >> 12), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63));
    else out.push(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 63), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63));
  }
  return Buffer.from(out).toString('hex');
}

function runTool(mode, lines) {
  const r = spawnSync(tool, [mode], { input: lines.join('\n') + '\n', maxBuffer: 1 << 28 });
  assert.equal(r.status, 0, r.stderr.toString());
  return r.stdout.toString('latin1').split('\n').slice(0, lines.length);
}

// The script is the body of an async function; with the handler in place it calls it
// before its first await.
// `restored`, when given, is the function's argument of that name, as the window hands it.
function runBody(script, window, ...restored) {
  if (!restored.length) return vm.runInNewContext(`(async () => { ${script} })()`, { window });
  return vm.runInNewContext(`(async (restored) => { ${script} })(given)`, { window, given: restored[0] });
}

// Values made in the script's context, as this one's.
const plain = (value) => JSON.parse(JSON.stringify(value));

// Evaluates the script as the summons page would and returns what the page received.
function received(script) {
  const calls = [];
  runBody(script, { dispatchSummonEvent: (...args) => calls.push(args) });
  assert.equal(calls.length, 1, `one call for ${script}`);
  assert.deepEqual(plain(calls[0].slice(1)), [{ restored: false }], `the text and whether it is restored, for ${script}`);
  return calls[0][0];
}

function assertScript(script, text) {
  assert.match(script, /^[\x20-\x7e]*$/, 'pure printable ASCII');
  assert.ok(script.startsWith('const text = "'));
  assert.equal(received(script), text);
}

const hostile = [
  '',
  '"',
  "'",
  '\\',
  '\\n',
  '\n',
  '\r\n',
  '\u2028',
  '\u2029',
  'a\u2028b\u2029c',
  '</script><script>alert(1)</script>',
  '"); globalThis.pwned = true; ("',
  "'); globalThis.pwned = true; ('",
  '`${globalThis.pwned = true}`',
  '\u0000\u0001\u001f\u007f',
  '\ud800',
  '\udfff',
  'x\ud83dy',
  '\ude00\ud83d',
  '😀 学生，"小明" \\ 李四',
  '[{"studentName":"张\\"三","message":"请到办公室"},{"studentName":"李四","message":""}]',
  '\ufeff\uffff\ufffe',
];

// A small seeded generator, so a failure can be replayed with PK_SEED.
function mulberry32(a) {
  return () => {
    a |= 0; a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomTexts(count) {
  const rand = mulberry32(seed);
  const pools = [
    () => String.fromCharCode(0x20 + Math.floor(rand() * 95)),
    () => String.fromCharCode(Math.floor(rand() * 0x20)),
    () => ['"', "'", '\\', '/', '<', '>', '`', '$', '{', '}'][Math.floor(rand() * 10)],
    () => ['\u2028', '\u2029', '\u0085', '\u00a0', '\ufeff'][Math.floor(rand() * 5)],
    () => String.fromCharCode(0x4e00 + Math.floor(rand() * 0x5000)),
    () => String.fromCodePoint(0x10000 + Math.floor(rand() * 0xfffff)),
    () => String.fromCharCode(0xd800 + Math.floor(rand() * 0x800)),
    () => String.fromCharCode(0x80 + Math.floor(rand() * 0xd780)),
  ];
  const texts = [];
  for (let n = 0; n < count; n++) {
    const len = Math.floor(rand() * 40);
    let s = '';
    for (let i = 0; i < len; i++) s += pools[Math.floor(rand() * pools.length)]();
    texts.push(s);
  }
  return texts;
}

test('hostile texts reach the page exactly', () => {
  const scripts = runTool('--hex', hostile.map(wtf8));
  hostile.forEach((text, i) => assertScript(scripts[i], text));
  assert.equal(globalThis.pwned, undefined);
});

test(`random texts reach the page exactly (seed ${seed})`, () => {
  const texts = randomTexts(3000);
  const scripts = runTool('--hex', texts.map(wtf8));
  texts.forEach((text, i) => assertScript(scripts[i], text));
});

test('texts read from a JSON argument object reach the page exactly', () => {
  const wellFormed = [...hostile, ...randomTexts(500)].filter((t) => t.isWellFormed());
  const scripts = runTool('--json', wellFormed.map((t) => JSON.stringify({ payload: t })));
  wellFormed.forEach((text, i) => assertScript(scripts[i], text));
});

test('bytes that are not UTF-8 arrive as U+FFFD, one per bad byte', () => {
  const cases = [
    ['ff', '\ufffd'],
    ['61c3', 'a\ufffd'],
    ['c0af', '\ufffd\ufffd'],
    ['e282', '\ufffd\ufffd'],
    ['f4908080', '\ufffd\ufffd\ufffd\ufffd'],
    ['e0808022', '\ufffd\ufffd\ufffd"'],
  ];
  const scripts = runTool('--hex', cases.map(([hex]) => hex));
  cases.forEach(([, text], i) => assertScript(scripts[i], text));
});

test('a summons handed over before the page has its handler waits for the page to say it is ready', async () => {
  const [script] = runTool('--hex', [wtf8('[{"studentName":"小明"}]')]);
  const window = new EventTarget();
  const calls = [];
  const finished = runBody(script, window);
  const settled = () => Promise.race([finished.then(() => true), new Promise((r) => setImmediate(() => r(false)))]);
  assert.equal(await settled(), false, 'waits while the page has no handler');
  window.dispatchEvent(new Event('summonReady'));
  assert.equal(await settled(), false, 'an announcement without the handler is not taken for one');
  window.dispatchSummonEvent = (...args) => calls.push(args);
  window.dispatchEvent(new Event('summonReady'));
  assert.equal(await settled(), true);
  assert.deepEqual(plain(calls), [['[{"studentName":"小明"}]', { restored: false }]]);
  window.dispatchEvent(new Event('summonReady'));
  assert.equal(calls.length, 1, 'handed over once');
});

test('a summons handed again to a page loaded anew says it is restored', () => {
  const [script] = runTool('--hex', [wtf8('[{"studentName":"小明"}]')]);
  for (const [restored, told] of [[true, true], [false, false], [undefined, false], ['yes', false]]) {
    const calls = [];
    runBody(script, { dispatchSummonEvent: (...args) => calls.push(args) }, restored);
    assert.deepEqual(plain(calls), [['[{"studentName":"小明"}]', { restored: told }]], `restored = ${restored}`);
  }
});
