#!/usr/bin/env python3
"""End-to-end checks of the framework through X11, driving the probe program.

Run under tests/support/with-desktop --wm:  probe_checks.py <check> <probe-binary>
Each check prints what it found and exits non-zero on the first failure.
"""
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time


class Probe:
    """The probe program with its output lines in a queue and a control pipe."""

    def __init__(self, binary, *args, env=None):
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []  # every line, also those an expect() skipped
        self.err = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._line), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.err.append), daemon=True).start()

    def _line(self, line):
        self.seen.append(line)
        self.lines.put(line)

    def saw(self, pattern, timeout=20):
        """Waits for a line matching `pattern` among all lines so far, consumed or not."""
        wait_for(lambda: any(re.search(pattern, l) for l in list(self.seen)), f'no line matching {pattern!r}', timeout)

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip('\n'))

    def expect(self, pattern, timeout=60):
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                fail(f'no line matching {pattern!r}; stderr: {self.err[-20:]}')
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if re.search(pattern, line):
                return line

    def send(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()

    def query(self, label):
        self.send(f'query {label}')
        return json.loads(self.expect(r'^query ')[len('query '):])

    def control(self, line):
        self.send(line)
        self.expect(r'^done ')

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail('the probe did not end')


def fail(message):
    print('FAIL ' + message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print('ok   ' + message, flush=True)


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True).stdout


def window_id(title):
    ids = run('xdotool', 'search', '--name', f'^{title}$').split()
    if not ids:
        fail(f'no X window titled {title}')
    return ids[0]


def xwininfo(wid):
    out = run('xwininfo', '-id', wid)
    def num(key):
        return int(re.search(rf'{key}:\s+(-?\d+)', out).group(1))
    return {'x': num('Absolute upper-left X'), 'y': num('Absolute upper-left Y'), 'width': num('Width'),
            'height': num('Height'), 'depth': num('Depth'), 'map': re.search(r'Map State:\s+(\w+)', out).group(1)}


def prop(wid, name):
    return run('xprop', '-id', wid, name)


def frame_extents(wid):
    m = re.search(r'= (\d+), (\d+), (\d+), (\d+)', prop(wid, '_NET_FRAME_EXTENTS'))
    return tuple(map(int, m.groups())) if m else (0, 0, 0, 0)


def work_area():
    m = re.search(r'= (-?\d+), (-?\d+), (\d+), (\d+)', run('xprop', '-root', '_NET_WORKAREA'))
    return tuple(map(int, m.groups()))


def wait_for(predicate, what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    fail(what)


def pointer():
    m = re.search(r'x:(-?\d+) y:(-?\d+)', run('xdotool', 'getmouselocation'))
    return m and (int(m.group(1)), int(m.group(2)))


def undecorated(wid):
    m = re.search(r'= (\S+), (\S+), (\S+)', prop(wid, '_MOTIF_WM_HINTS'))
    return bool(m) and int(m.group(3).rstrip(','), 16) == 0


def fixed_size(wid, width, height):
    hints = prop(wid, 'WM_NORMAL_HINTS')
    return (f'minimum size: {width} by {height}' in hints) and (f'maximum size: {width} by {height}' in hints)


# --- checks -------------------------------------------------------------------------

def check_windows(binary, scale):
    env = dict(os.environ, GDK_SCALE=str(scale))
    p = Probe(binary, 'windows', env=env)
    p.expect('^ready$')
    wx, wy, ww, wh = work_area()

    main = window_id('probe-main')
    info = xwininfo(main)
    check(info['map'] == 'IsViewable', 'main is mapped at creation')
    q = p.query('main')
    check(q['inner_size'] == {'width': 1280 * scale, 'height': 800 * scale},
          f'main content is 1280x800 logical, {q["inner_size"]} physical at scale {scale}')
    bar = info['height'] - 800 * scale
    check(info['width'] == 1280 * scale and bar > 0, f'the menu bar ({bar} px) stands above the content')
    left, _, top, _ = frame_extents(main)
    check(top > 0 and not undecorated(main), 'main is decorated')
    check(not fixed_size(main, 1280 * scale, 800 * scale), 'main is resizable')
    # Centred by the rule: top-left of the window at half the free work area (logical).
    ex, ey = (wx + (ww // scale - 1280) // 2) * scale, (wy + (wh // scale - 800) // 2) * scale
    check((info['x'] - left, info['y'] - top) == (ex, ey),
          f'main is centred on the work area at {ex},{ey} (frame at {info["x"] - left},{info["y"] - top})')
    check(q['scale_factor'] == scale, f'scale_factor is {scale}')
    check(q['outer_position'] == {'x': ex, 'y': ey}, f'outer_position is the frame corner: {q["outer_position"]}')
    check(q['monitor'] and q['monitor']['size']['width'] == ww, f'current_monitor width is physical: {q["monitor"]}')
    check(q['decorated'] and q['resizable'] and q['visible'] and not q['always_on_top'], 'main flags read back')

    for label, title, (w, h), centred in (('floating', 'probe-floating', (160, 160), False),
                                           ('summon', 'probe-summon', (500, 480), True)):
        wid = window_id(title)
        check(xwininfo(wid)['map'] == 'IsUnMapped', f'{label} exists but is hidden at creation')
        q = p.query(label)
        check(not q['visible'] and not q['decorated'] and not q['resizable'] and q['always_on_top'],
              f'{label} flags read back while hidden')
        p.control(f'show {label}')
        wait_for(lambda: xwininfo(wid)['map'] == 'IsViewable', f'{label} is mapped after show')
        info = xwininfo(wid)
        check(info['depth'] == 32, f'{label} has an RGBA visual (transparent)')
        check((info['width'], info['height']) == (w * scale, h * scale), f'{label} is {w}x{h} logical')
        check(undecorated(wid) and frame_extents(wid) == (0, 0, 0, 0), f'{label} is undecorated')
        wait_for(lambda: '_NET_WM_STATE_ABOVE' in prop(wid, '_NET_WM_STATE'), f'{label} is always on top')
        check(fixed_size(wid, w * scale, h * scale), f'{label} is not resizable')
        if centred:
            ex, ey = (wx + (ww // scale - w) // 2) * scale, (wy + (wh // scale - h) // 2) * scale
            check((info['x'], info['y']) == (ex, ey), f'{label} is centred at {ex},{ey} (at {info["x"]},{info["y"]})')

    # Operations in physical pixels.
    p.control(f'move floating {300 * scale} {200 * scale}')
    fl = window_id('probe-floating')
    wait_for(lambda: (xwininfo(fl)['x'], xwininfo(fl)['y']) == (300 * scale, 200 * scale), 'set_position moves floating')
    check(p.query('floating')['outer_position'] == {'x': 300 * scale, 'y': 200 * scale}, 'outer_position follows the move')
    p.saw(r'^event floating moved$')
    print('ok   the move raised a moved event')
    p.control('ontop floating 0')
    wait_for(lambda: '_NET_WM_STATE_ABOVE' not in prop(fl, '_NET_WM_STATE'), 'set_always_on_top(false) clears the state')
    # Found before the hide: a search of the window tree while windows come and go can fail
    # on a window that went away in between, and report none.
    sm = window_id('probe-summon')
    p.control('hide summon')
    wait_for(lambda: xwininfo(sm)['map'] == 'IsUnMapped', 'hide unmaps summon')

    # set_size takes the content size in physical pixels.
    mark = len(p.seen)
    p.control(f'size main {1000 * scale} {700 * scale}')
    wait_for(lambda: p.query('main')['inner_size'] == {'width': 1000 * scale, 'height': 700 * scale},
             'set_size gives main a 1000x700 logical content area')
    wait_for(lambda: 'event main resized' in p.seen[mark:], 'set_size raises a resized event')
    print('ok   set_size resizes the content area and raises a resized event')

    # Minimising counts as a resize; unminimize brings the window back.
    mark = len(p.seen)
    run('xdotool', 'windowminimize', main)
    wait_for(lambda: any(l == 'event main resized' for l in p.seen[mark:]), 'minimising raises a resized event')
    wait_for(lambda: p.query('main')['minimized'], 'main reads as minimised')
    print('ok   minimising main raised a resized event')
    p.control('unminimize main')
    wait_for(lambda: not p.query('main')['minimized'] and xwininfo(main)['map'] == 'IsViewable', 'unminimize restores main')
    print('ok   unminimize restores main')

    # A refused close request leaves the window; an accepted one destroys it.
    p.control('close main')
    p.expect(r'^event main close-requested$')
    check(p.query('main')['visible'], 'a refused close request keeps main')
    p.control('close floating')
    p.expect(r'^event floating destroyed$')
    p.send('query floating')
    p.expect(r'^no window floating$')
    print('ok   an accepted close request destroys floating and unregisters it')

    p.send('exit 0')
    check(p.wait() == 0, 'exit through the loop')


def check_drag(binary):
    p = Probe(binary, 'drag')
    p.expect('^ready$')
    wid = window_id('probe-floating')
    before = xwininfo(wid)
    cx, cy = before['x'] + 80, before['y'] + 80
    run('xdotool', 'mousemove', str(cx), str(cy))
    wait_for(lambda: pointer() == (cx, cy), f'the pointer to reach {cx},{cy}')
    run('xdotool', 'mousedown', '1')
    p.expect('^note drag started$')
    for step in range(1, 11):
        x, y = cx + 15 * step, cy + 8 * step

        def followed():
            # A motion that comes before the window manager took the pointer moves nothing,
            # so the pointer moves again until the window follows it.
            run('xdotool', 'mousemove', str(x + 1), str(y))
            run('xdotool', 'mousemove', str(x), str(y))
            return (xwininfo(wid)['x'], xwininfo(wid)['y']) == (before['x'] + 15 * step, before['y'] + 8 * step)
        wait_for(followed, f'the window manager moved floating with the pointer to '
                           f'{before["x"] + 15 * step},{before["y"] + 8 * step} (step {step})')
    run('xdotool', 'mouseup', '1')
    print('ok   start_dragging hands the move to the window manager')
    p.send('exit 0')
    check(p.wait() == 0, 'exit through the loop')


def check_pages(binary, scenario, *args):
    p = Probe(binary, scenario, *args)
    code = p.wait(timeout=90)
    lines = []
    while not p.lines.empty():
        lines.append(p.lines.get())
    for line in lines:
        print(line)
    check(any(l.startswith('PASS') for l in lines), f'the page ran its checks (exit {code}; stderr: {p.err[-5:]})')
    check(not any(l.startswith('FAIL') or l == 'TIMEOUT' for l in lines), 'every page check passed')
    if scenario == 'bridge':
        check(sum(l == 'late answer given' for l in lines) == 2, 'late answers for gone pages were given and dropped')
    check(code == 0, f'exit status 0 (was {code})')


def check_editing(binary):
    """The X clipboard, owned by xclip, reaches the page only through the native editing scripts."""
    text = 'pasted from X \u00fc'
    owner = subprocess.Popen(['xclip', '-selection', 'clipboard', '-quiet'], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    owner.stdin.write(text.encode())
    owner.stdin.close()
    wait_for(lambda: run('xclip', '-selection', 'clipboard', '-o') == text, 'xclip owns the clipboard')
    try:
        check_pages(binary, 'editing', text)
    finally:
        owner.kill()
        owner.wait()


def check_startup(binary):
    cases = [
        (['setup-fails'], 101,
         'Failed to setup app: error encountered during setup hook: the menu bar could not be installed'),
        (['facility-fails'], 101, 'failed to initialise the broken facility: refused settings null'),
        (['exit', '7'], 7, None),
    ]
    for args, status, text in cases:
        r = subprocess.run([binary, *args], capture_output=True, text=True, timeout=60)
        check(r.returncode == status, f'{args}: exit status {status} (was {r.returncode})')
        if text:
            check(text in r.stderr and "thread 'main'" in r.stderr, f'{args}: stderr names the thread and says {text!r}')
            check('setup ran' not in r.stdout, f'{args}: nothing ran after the failure')

    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, 'runs.txt')
        r = subprocess.run([binary, 'restart', log], capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, 'restart: the first run exits 0')
        wait_for(lambda: os.path.exists(log) and len(open(log).read().splitlines()) == 2, 'restart: a second run', 30)
        runs = open(log).read().splitlines()
        check(runs[0] == runs[1] == log, f'restart: the same arguments again ({runs})')
        handed = open(log + '.fds').read()
        check(handed == '', f'restart: nothing but standard input, output and error crosses it ({handed!r})')

        # A relaunch that cannot start ends the process with a failure, never goes on.
        copy = os.path.join(d, 'probe-copy')
        shutil.copy2(binary, copy)
        gone_log = os.path.join(d, 'gone.txt')
        r = subprocess.run([copy, 'restart', gone_log, 'gone'], capture_output=True, text=True, timeout=30)
        check(r.returncode == 1, f'restart of a removed executable: exit status 1 (was {r.returncode})')
        check('restart failed' in r.stderr, f'restart of a removed executable: an error line ({r.stderr!r})')
        check(len(open(gone_log).read().splitlines()) == 1, 'restart of a removed executable: no second run')


if __name__ == '__main__':
    what, binary = sys.argv[1], sys.argv[2]
    if what == 'windows':
        check_windows(binary, 1)
    elif what == 'windows-scaled':
        check_windows(binary, 2)
    elif what in ('bridge', 'remote'):
        check_pages(binary, what)
    elif what == 'editing':
        check_editing(binary)
    elif what == 'drag':
        check_drag(binary)
    elif what == 'startup':
        check_startup(binary)
    else:
        fail('unknown check ' + what)
