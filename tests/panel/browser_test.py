#!/usr/bin/python3
"""The operator panel in a real headless Chromium, against kolvane-station serve
and four kolvane-phone processes. Each test leaves NAME.png and NAME.log in the
output folder.

Run with Debian's own interpreter: its Selenium is Debian's python3-selenium.
  browser_test.py --station S --phone P --factory SEQ --out DIR [unittest args]
"""
import argparse
import csv
import io
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
WAIT = 60  # seconds: generous for a loaded machine; a working panel takes one or two


def wait_for(what, condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError('timed out waiting for ' + what)


def clean_env(home, **extra):
    """What a station or phone the test starts gets, as testkit/process.h gives it in C++:
    none of the machine's KOLVANE_* (nor its /etc/kolvane/station.conf), a data folder
    in the test's own, then the test's own names."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith('KOLVANE_') and k != 'XDG_DATA_HOME'}
    env['KOLVANE_STATION_CONFIG'] = ''
    env['XDG_DATA_HOME'] = os.path.join(home, 'xdg-data')
    env.update(extra)
    return env


class PhoneProcess:
    """One simulated phone on a loopback port, with its own sandbox."""

    def __init__(self, root, name, port=0, keys='116 114 1\n'):
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, 'sandbox'), exist_ok=True)
        with open(os.path.join(self.dir, 'keys'), 'w') as f:
            f.write(keys)
        self.port = port
        self.start()

    def start(self):
        port_file = os.path.join(self.dir, 'port')
        if os.path.exists(port_file):
            os.remove(port_file)
        env = clean_env(self.dir, KOLVANE_DIAG_PORT_FILE=port_file)
        self.log = open(os.path.join(self.dir, 'phone.log'), 'ab')
        self.proc = subprocess.Popen(
            [ARGS.phone, '--addr', '127.0.0.1:%d' % self.port, '--sandbox',
             os.path.join(self.dir, 'sandbox'), '--keys', os.path.join(self.dir, 'keys')],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log, env=env)

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError('kolvane-phone ended: see ' + self.log.name)
            try:
                with open(port_file) as f:
                    text = f.read().strip()
                return text if text else None
            except OSError:
                return None
        self.port = int(wait_for('a phone to listen', ready))

    def kill(self):
        """As a phone pulled from its cable: no goodbye."""
        self.proc.kill()
        self.proc.wait()
        self.log.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Server:
    """kolvane-station serve on the phones, its output in the test's log."""

    def __init__(self, work, phones, sequence, db, port=0, listen_host='127.0.0.1', env=None,
                 extra=(), addresses=None):
        self.work = work
        self.db = db
        self.err_path = os.path.join(work, 'serve-%d.err' % time.monotonic_ns())
        self.addr_file = os.path.join(work, 'phones')
        with open(self.addr_file, 'w') as f:
            for a in addresses or ['127.0.0.1:%d' % p.port for p in phones]:
                f.write(a + '\n')
        self.err = open(self.err_path, 'wb')
        self.proc = subprocess.Popen(
            [ARGS.station, '--db', db, '--out',
             os.path.join(work, 'runs'), '--addr-file', self.addr_file, 'serve', '--listen',
             '%s:%d' % (listen_host, port), '--sequence', sequence, *extra],
            stdin=subprocess.DEVNULL, stdout=self.err, stderr=self.err,
            env=clean_env(work, KOLVANE_STATION_SPOOL=os.path.join(work, 'spool'), **(env or {})))

        def url():
            if self.proc.poll() is not None:
                raise AssertionError('kolvane-station serve ended: ' + self.output())
            m = re.search(r'the panel is on (http://\S+)', self.output())
            return m.group(1) if m else None
        self.url = wait_for('the panel to listen', url)
        self.port = int(re.search(r':(\d+)/$', self.url).group(1))
        self.local = 'http://127.0.0.1:%d/' % self.port

    def output(self):
        with open(self.err_path, errors='replace') as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        return self.proc.returncode


def post(url, body, headers=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method='POST',
                                 headers=dict({'Content-Type': 'application/json'},
                                              **(headers or {})))
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


class Panel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='kolvane-panel-')
        cls.phones = [PhoneProcess(cls.work, 'phone%d' % i) for i in range(4)]
        # The factory sequence with its payload beside it; the slow one moves
        # enough data that a run is still going when the test acts on it.
        cls.factory = os.path.join(cls.work, 'factory.seq')
        shutil.copy(ARGS.factory, cls.factory)
        with open(os.path.join(cls.work, 'payload.bin'), 'wb') as f:
            f.write(os.urandom(1 << 20))
        cls.failing = os.path.join(cls.work, 'failing.seq')
        with open(cls.failing, 'w') as f:
            f.write('GetMaxVolume expect value>=1\nGetMaxVolume expect value==99\n')
        with open(os.path.join(cls.work, 'big.bin'), 'wb') as f:
            f.write(os.urandom(8 << 20))
        cls.slow = os.path.join(cls.work, 'slow.seq')
        with open(cls.slow, 'w') as f:
            f.write('GetMaxVolume\n' + 'push big.bin big.bin\n' * 40)
        options = webdriver.ChromeOptions()
        options.binary_location = ARGS.chromium
        # Names a page of another site could have, pointed at this machine as its DNS would.
        for a in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage',
                  '--window-size=1400,1000', '--no-first-run', '--disable-extensions',
                  '--host-resolver-rules=MAP rebind.example 127.0.0.1, MAP panel.line 127.0.0.1'):
            options.add_argument(a)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        cls.driver = webdriver.Chrome(service=Service(ARGS.chromedriver), options=options)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        for p in cls.phones:
            p.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.servers = []

    def tearDown(self):
        name = self.id().split('.')[-1]
        os.makedirs(ARGS.out, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARGS.out, name + '.png'))
        with open(os.path.join(ARGS.out, name + '.log'), 'w') as log:
            for s in self.servers:
                log.write('--- kolvane-station serve\n' + s.output())
            log.write('--- browser console\n')
            for entry in self.driver.get_log('browser'):
                log.write('%s %s\n' % (entry['level'], entry['message']))
        for s in self.servers:
            s.stop()
        # A phone a test pulled comes back on its port for the next test.
        for p in self.phones:
            if p.proc.poll() is not None:
                p.start()

    def serve(self, sequence=None, **kw):
        # A results store per test: its history shows its own runs.
        db = os.path.join(self.work, self.id().split('.')[-1] + '.db')
        s = Server(self.work, self.phones, sequence or self.factory, db, **kw)
        self.servers.append(s)
        return s

    def open(self, server):
        self.driver.get(server.local)
        wait_for('four tiles', lambda: len(self.tiles()) == 4)
        wait_for('the live link', lambda: self.text('#link') == 'live')

    def tiles(self):
        return self.driver.find_elements(By.CSS_SELECTOR, '.tile')

    def tile(self, i):
        return self.driver.find_element(By.CSS_SELECTOR, '.tile[data-id="%d"]' % i)

    def text(self, css, within=None):
        return (within or self.driver).find_element(By.CSS_SELECTOR, css).text

    def state(self, i):
        return self.text('.state', self.tile(i)).lower()

    def settled(self, i):
        def ended():
            state = self.state(i)  # read once, as it may change between two reads
            return state if state not in ('running', 'idle') else None
        return wait_for('phone %d to end its run' % i, ended)

    def scan(self, i, serial):
        field = self.tile(i).find_element(By.CSS_SELECTOR, '.serial')
        field.clear()
        field.send_keys(serial + Keys.ENTER)  # a barcode scanner types, then Enter

    serials = 0

    def start(self, i, operator='OP-1'):
        """Start on tile i: a serial typed first when it has none, the operator given when asked."""
        field = self.tile(i).find_element(By.CSS_SELECTOR, '.serial')
        if not field.get_attribute('value'):
            Panel.serials += 1
            field.send_keys('AUTO-%d' % Panel.serials)
        self.tile(i).find_element(By.CSS_SELECTOR, 'button.start').click()
        self.give_operator(operator)

    def give_operator(self, operator):
        """Answers the page's question for the operator, when it asks."""
        if self.driver.find_element(By.ID, 'operator-ask').is_displayed():
            field = self.driver.find_element(By.ID, 'operator-id')
            field.send_keys(operator + Keys.ENTER)
            wait_for('the operator taken', lambda: not self.driver.find_element(
                By.ID, 'operator-ask').is_displayed())

    def message(self, i):
        """What a tile says of its run's end: a failure's reason, then its details opened."""
        tile = self.tile(i)
        details = tile.find_element(By.CSS_SELECTOR, '.details')
        if not details.is_displayed():
            return self.text('.message', tile)
        if details.get_attribute('open') is None:
            details.find_element(By.CSS_SELECTOR, 'summary').click()
        return self.text('.reason', tile) + '\n' + self.text('.detail', tile)

    def notice(self):
        n = self.driver.find_element(By.ID, 'notice')
        return n.text if n.is_displayed() else ''

    def mark_page(self):
        """A mark that a reload would lose, and a record of every state a tile shows."""
        self.driver.execute_script('''
            window.kolvaneMark = 1;
            window.seen = {};
            new MutationObserver(() => {
              for (const t of document.querySelectorAll('.tile')) {
                const s = t.querySelector('.progress').textContent;
                (window.seen[t.dataset.id] = window.seen[t.dataset.id] || []).push(s);
              }
            }).observe(document.getElementById('tiles'),
                       {subtree: true, childList: true, characterData: true});''')

    def still_marked(self):
        return self.driver.execute_script('return window.kolvaneMark === 1')

    def test_tiles_appear_for_every_phone(self):
        server = self.serve()
        self.open(server)
        addresses = [self.text('.address', t) for t in self.tiles()]
        self.assertEqual(addresses, ['127.0.0.1:%d' % p.port for p in self.phones])
        for i in range(1, 5):
            self.assertEqual(self.state(i), 'idle')
        self.assertIn('factory.seq', self.text('#sequence'))
        # Offline: everything the page loaded came from the station itself.
        loaded = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertTrue(loaded)
        for url in loaded:
            self.assertTrue(url.startswith(server.local), url)

    def test_a_scanned_serial_and_start_run_to_passed_while_the_page_updates(self):
        server = self.serve()
        self.open(server)
        self.mark_page()
        self.scan(1, 'KV-0001')
        # Enter readies the next tile's field for the next phone.
        self.assertEqual(self.driver.switch_to.active_element,
                         self.tile(2).find_element(By.CSS_SELECTOR, '.serial'))
        self.start(1)
        self.assertEqual(self.settled(1), 'passed')
        self.assertTrue(self.still_marked(), 'the page was reloaded')
        run = json.loads(urllib.request.urlopen(server.local + 'api/phones').read())['phones'][0]
        self.assertIn('%d of %d steps' % (run['total'], run['total']),
                      self.text('.progress', self.tile(1)))
        seen = self.driver.execute_script('return window.seen["1"] || []')
        self.assertGreater(len(set(seen)), 2, 'the tile did not follow the steps: %s' % seen)
        for i in (2, 3, 4):
            self.assertEqual(self.state(i), 'idle')
        self.assertEqual(run['run_serial'], 'KV-0001')
        self.assertTrue(os.path.isabs(run['folder']), run['folder'])
        self.assertTrue(os.path.isfile(os.path.join(run['folder'], 'report.txt')))

    def test_a_failing_expectation_shows_failed_with_the_steps_message(self):
        server = self.serve(self.failing)
        self.open(server)
        self.start(2)
        self.assertEqual(self.settled(2), 'failed')
        message = self.message(2)
        self.assertIn('line 2: GetMaxVolume expect value==99', message)
        self.assertIn('expected value==99, got value=', message)

    def test_start_all_runs_all_four(self):
        server = self.serve()
        self.open(server)
        self.mark_page()
        for i in range(1, 5):
            self.scan(i, 'ALL-%d' % i)
        self.driver.find_element(By.ID, 'start-all').click()
        self.give_operator('OP-1')
        for i in range(1, 5):
            self.assertEqual(self.settled(i), 'passed')
        self.assertTrue(self.still_marked())
        # The page reloads the history as each run ends: each must show as it ended.
        wait_for('the four runs passed in the history', lambda: sorted(
            r for r in self.history_rows()
            if r.startswith('ALL-')) == ['ALL-%d passed' % i for i in range(1, 5)])

    def history_rows(self):
        # Each run's serial and outcome, read in one go: the table is redrawn as runs end.
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#runs tr')].map("
            "r => r.querySelector('td.serial').textContent + ' ' + "
            "r.querySelector('td.outcome').textContent)")

    def test_a_run_the_store_took_late_shows_in_the_history_once_it_is_there(self):
        server = self.serve()
        self.open(server)
        urllib.request.urlopen(server.local + 'api/runs').read()  # the store exists
        # Another client holds the store's write lock as the run ends: the tile
        # ends without waiting for it, and the history follows once it is stored.
        holder = sqlite3.connect(server.db, timeout=30, isolation_level=None)
        holder.execute('BEGIN IMMEDIATE')
        try:
            self.scan(2, 'LATE-1')
            self.start(2)
            self.assertEqual(self.settled(2), 'passed')
            time.sleep(1.5)  # the page has read the history meanwhile
            self.assertNotIn('LATE-1 passed', self.history_rows())
        finally:
            holder.execute('ROLLBACK')
            holder.close()
        wait_for('the run passed in the history', lambda: 'LATE-1 passed' in self.history_rows())
        wait_for('the yield to count it',
                 lambda: sum(h['units'] for h in self.yield_drawn()['hours']) == 1)

    def history_serials(self):
        # Read in one go: the table is redrawn whenever a run ends.
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#runs td.serial')].map(c => c.textContent)")

    def test_the_history_shows_runs_by_serial(self):
        server = self.serve()
        self.open(server)
        for i, serial in ((1, 'HIST-A'), (2, 'HIST-B'), (3, 'HIST-A')):
            self.scan(i, serial)
            self.start(i)
            self.assertEqual(self.settled(i), 'passed')
        filter_field = self.driver.find_element(By.ID, 'filter')
        filter_field.send_keys('HIST-A')
        wait_for('only HIST-A runs',
                 lambda: self.history_serials() == ['HIST-A', 'HIST-A'])
        filter_field.clear()
        filter_field.send_keys('HIST-B')
        wait_for('only the HIST-B run', lambda: self.history_serials() == ['HIST-B'])

    def test_a_serial_with_markup_is_shown_as_text(self):
        server = self.serve()
        self.open(server)
        # Within the 64 bytes a serial may have: a global set by either would be window.pwned.
        serial = '<script>pwned=1</script><img src=x onerror="pwned=2"><b>X</b>'
        self.scan(4, serial)
        self.start(4)
        self.assertEqual(self.settled(4), 'passed')
        self.driver.find_element(By.ID, 'filter').send_keys(serial)
        wait_for('the run in the history', lambda: self.history_serials() == [serial])
        self.assertEqual(self.text('.step', self.tile(4)), 'Unit ' + serial)
        self.assertIsNone(self.driver.execute_script('return window.pwned'))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '#runs b, #runs img, '
                                                   '#tiles b, #tiles img, #runs script'), [])
        # Reloaded from the server's state, the same.
        self.driver.refresh()
        wait_for('the tile after a reload',
                 lambda: self.tiles() and self.text('.step', self.tile(4)) == 'Unit ' + serial)
        self.assertIsNone(self.driver.execute_script('return window.pwned'))

    def test_the_page_recovers_by_itself_after_the_server_restarts(self):
        first = self.serve()
        self.open(first)
        self.mark_page()
        self.assertEqual(first.stop(), 0)
        wait_for('the page to see the station gone', lambda: self.text('#link') != 'live')
        second = self.serve(port=first.port)
        wait_for('the page to come back by itself', lambda: self.text('#link') == 'live')
        self.start(3)
        self.assertEqual(self.settled(3), 'passed')
        self.assertTrue(self.still_marked(), 'the page was reloaded')
        self.assertIn(second.local, self.driver.current_url)

    def test_an_unplugged_phone_shows_link_lost_and_the_others_go_on(self):
        # One chunk in flight, so phone 1's run is still going when it is stopped.
        server = self.serve(self.slow, extra=('--timeout', '1000', '--retries', '0',
                                              '--window', '1'))
        self.open(server)
        self.start(1)
        self.start(3)
        wait_for('phone 3 to be moving data',
                 lambda: self.state(3) == 'running' and
                 self.text('.progress', self.tile(3)).startswith('1 of'))
        self.phones[2].kill()
        self.assertEqual(self.settled(3), 'link lost')
        self.assertIn('line 2: push big.bin big.bin', self.message(3))
        self.assertEqual(self.state(1), 'running')  # untouched
        self.tile(1).find_element(By.CSS_SELECTOR, 'button.stop').click()
        self.assertEqual(self.settled(1), 'stopped')
        def stored():
            runs = json.loads(urllib.request.urlopen(server.local + 'api/runs').read())['runs']
            outcomes = {(r['phone'], r['outcome']) for r in runs if r['sequence'] == 'slow.seq'}
            return outcomes >= {('127.0.0.1:%d' % self.phones[0].port, 'stopped'),
                                ('127.0.0.1:%d' % self.phones[2].port, 'link failure')}
        wait_for('a stopped run and a lost one in the store', stored)
        # Starting the phone that is gone gives a clear answer, not a hang.
        self.start(3)
        self.assertEqual(self.settled(3), 'link lost')
        self.assertIn('127.0.0.1:%d' % self.phones[2].port, self.message(3))

    def page_fetch(self, method, path, body=None):
        """A request from the page as loaded, the way its own script would send it."""
        return self.driver.execute_async_script('''
            const [method, path, body, done] = arguments;
            const init = {method, headers: {'Content-Type': 'application/json'}};
            if (body !== null) init.body = JSON.stringify(body);
            fetch(path, init).then(r => r.text().then(t => done([r.status, t])),
                                   e => done([0, String(e)]));''', method, path, body)

    def test_a_page_reaching_the_panel_by_another_name_gets_nothing(self):
        server = self.serve(extra=('--allow-host', 'panel.line'))
        cases = (
            ('rebind.example', 421),  # its DNS points here: the attack
            ('panel.line', 200),      # named with --allow-host
        )
        for name, status in cases:
            with self.subTest(name=name):
                self.driver.get('http://%s:%d/' % (name, server.port))
                self.assertEqual(self.page_fetch('GET', '/api/phones')[0], status)
                self.assertEqual(self.page_fetch('GET', '/api/runs')[0], status)
                started = self.page_fetch('POST', '/api/start', {'phone': 1, 'serial': name})
                self.assertEqual(started[0], status, started[1])
                if status == 421:
                    self.assertIn('not reached by that name', self.driver.page_source)
                    self.assertEqual(self.tiles(), [])
                    phones = json.loads(urllib.request.urlopen(server.local + 'api/phones').read())
                    self.assertEqual(phones['phones'][0]['state'], 'idle')
                else:
                    wait_for('four tiles', lambda: len(self.tiles()) == 4)
                    self.assertEqual(self.settled(1), 'passed')

    def test_off_loopback_the_panel_asks_for_its_token(self):
        refused = subprocess.run(
            [ARGS.station, '--addr', '127.0.0.1:%d' % self.phones[0].port, 'serve', '--listen',
             '0.0.0.0:0', '--sequence', self.factory], capture_output=True, text=True,
            env=clean_env(self.work, KOLVANE_STATION_TOKEN=''), timeout=30)
        self.assertEqual(refused.returncode, 2)
        self.assertIn('--token', refused.stderr)
        server = self.serve(listen_host='0.0.0.0', env={'KOLVANE_STATION_TOKEN': 'line-7-panel-token'})
        self.assertEqual(post(server.local + 'api/start', {'phone': 1})[0], 401)
        self.assertEqual(post(server.local + 'api/start', {'phone': 1},
                              {'Authorization': 'Bearer nope'})[0], 401)
        # The reads are the token holder's too: serials, runs, reports, the live stream.
        for path in ('api/phones', 'api/runs', 'api/events'):
            with self.subTest(path=path):
                with self.assertRaises(urllib.error.HTTPError) as e:
                    urllib.request.urlopen(server.local + path, timeout=10)
                self.assertEqual(e.exception.code, 401)
        # The page loads without it and asks for it; nothing of the phones shows until then.
        self.driver.get(server.local)
        wait_for('the token asked', lambda: self.driver.find_element(By.ID, 'token-box')
                 .is_displayed())
        self.assertEqual(self.tiles(), [])
        token = self.driver.find_element(By.ID, 'token')
        token.send_keys('line-7-panel-token' + Keys.TAB)
        wait_for('four tiles', lambda: len(self.tiles()) == 4)
        wait_for('the live link', lambda: self.text('#link') == 'live')
        self.assertEqual(self.state(1), 'idle')
        self.start(1)
        self.assertEqual(self.settled(1), 'passed')
        # Its report downloads by the ticket its link carries (the token is never a cookie).
        wait_for('the run in the history',
                 lambda: self.driver.find_elements(By.CSS_SELECTOR, '#runs tr'))
        href = self.driver.find_element(By.CSS_SELECTOR, '#runs tr a').get_attribute('href')
        status = self.driver.execute_async_script(
            'fetch(arguments[0]).then(r => arguments[1](r.status))', href)
        self.assertEqual(status, 200)

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, 'w') as f:
            f.write(text)
        return path

    def prompt_shown(self, i):
        box = self.tile(i).find_element(By.CSS_SELECTOR, '.prompt')
        return box.is_displayed() and self.text('.prompt-text', self.tile(i))

    def tile_json(self, server, i):
        return json.loads(urllib.request.urlopen(server.local + 'api/phones').read())[
            'phones'][i - 1]

    def run_steps(self, server, i):
        # The tiles come without their steps; a run's are read on their own.
        run = self.tile_json(server, i)['run']
        return json.loads(urllib.request.urlopen(server.local + 'api/runs/' + run).read())['steps']

    def steps_shown(self, i):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('.tile[data-id=\"%d\"] .steps li')].map("
            "l => [l.className, l.textContent])" % i)

    def test_a_prompt_is_answered_pass_by_a_click_and_fail_by_escape(self):
        sequence = self.write('prompts.seq',
                              'note "Hold the phone to the light"\n'
                              'GetMaxVolume expect value>=1\n'
                              'prompt "Is the screen white?"\n'
                              'GetMaxVolume\n')
        server = self.serve(sequence)
        self.open(server)
        self.start(1)
        self.assertEqual(wait_for('the prompt on tile 1', lambda: self.prompt_shown(1)),
                         'Is the screen white?')
        self.assertFalse(self.tile(1).find_element(By.CSS_SELECTOR, '.note').is_displayed(),
                         'a prompt takes the note\'s place')
        self.tile(1).find_element(By.CSS_SELECTOR, 'button.answer.pass').click()
        self.assertEqual(self.settled(1), 'passed')
        self.assertFalse(self.tile(1).find_element(By.CSS_SELECTOR, '.prompt').is_displayed())

        # Escape fails the only prompt on the page, wherever the focus is.
        self.start(2)
        wait_for('the prompt on tile 2', lambda: self.prompt_shown(2))
        webdriver.ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        self.assertEqual(self.settled(2), 'failed')
        self.assertIn('failed by OP-1', self.message(2))

        # A scanned serial's Enter belongs to its field; Enter on the focused tile passes.
        self.start(3)
        wait_for('the prompt on tile 3', lambda: self.prompt_shown(3))
        self.scan(4, 'KEYS-4')
        time.sleep(0.5)
        self.assertEqual(self.state(3), 'running')
        self.assertTrue(self.prompt_shown(3))
        self.tile(3).find_element(By.CSS_SELECTOR, '.prompt-text').click()
        webdriver.ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        self.assertEqual(self.settled(3), 'passed')
        self.assertEqual(self.state(4), 'idle')

        # Each answer is kept with its step: the operator the page holds, on the panel.
        for i, status in ((1, 'pass'), (2, 'fail'), (3, 'pass')):
            tile = self.tile_json(server, i)
            prompt = self.run_steps(server, i)[2]
            self.assertEqual(prompt['status'], status)
            self.assertEqual(prompt['answer']['by'], 'OP-1')
            self.assertEqual(prompt['answer']['channel'], 'panel')
            self.assertGreaterEqual(prompt['answer']['at_ms'], tile['started_ms'])
            # And so does the run the results store keeps.
            stored = json.loads(urllib.request.urlopen(
                server.local + 'api/runs/%s/report.json' % tile['run']).read())[0]['steps'][2]
            self.assertEqual(stored['status'], status)
            self.assertEqual((stored['answer']['by'], stored['answer']['at_ms']),
                             (prompt['answer']['by'], prompt['answer']['at_ms']))
        # The tile says who answered, too.
        self.assertIn('answered by OP-1', ' '.join(t for _, t in self.steps_shown(2)))

    def value_field(self, i):
        return self.tile(i).find_element(By.CSS_SELECTOR, '.prompt-value')

    def ask_shown(self, i, text):
        """The ask with text on tile i, its field ready for keys."""
        def ready():
            field = self.value_field(i)
            return (self.prompt_shown(i) == text and field.is_displayed()
                    and field.is_enabled() and field)
        return wait_for('the ask "%s" on tile %d' % (text, i), ready)

    def stored_measurement(self, server, run, name):
        """The measurement row of a field, once the results store holds it."""
        def row():
            with sqlite3.connect(server.db) as db:
                return db.execute('SELECT value, value_text, low, high, outcome FROM measurements '
                                  'WHERE run_id = ? AND name = ?', (run, name)).fetchone()
        return wait_for('%s of run %s in the store' % (name, run), row)

    def test_an_ask_takes_a_typed_value_with_enter_and_asks_again_for_a_bad_number(self):
        sequence = self.write('ask.seq',
                              'ask "Battery on the meter, V?" as battery number '
                              'expect battery in 3.6..4.2 marginal 3.5..4.3\n'
                              'ask "Scan the label" as label text\n')
        server = self.serve(sequence)
        self.open(server)
        self.start(1)
        field = self.ask_shown(1, 'Battery on the meter, V?')
        first = self.tile_json(server, 1)['prompt']
        self.assertEqual(first['input'], 'number')
        # Not a number: the tile says why and asks again, its field the operator's.
        field.send_keys('4,2' + Keys.ENTER)
        wait_for('the refusal on the tile', lambda: 'is not a number' in self.text(
            '.prompt-error', self.tile(1)))
        self.assertEqual(self.state(1), 'running')
        self.assertEqual(self.tile_json(server, 1)['prompt']['id'], first['id'])
        field = self.ask_shown(1, 'Battery on the meter, V?')
        field.clear()
        field.send_keys('4.2' + Keys.ENTER)  # at the limit's bound: a pass, not a marginal one
        # A scanner: the whole code and Enter in one burst, taken once and whole.
        self.ask_shown(1, 'Scan the label').send_keys('LBL-0042/7' + Keys.ENTER + Keys.ENTER)
        self.assertEqual(self.settled(1), 'passed')
        steps = self.run_steps(server, 1)
        self.assertEqual(len(steps), 2)
        self.assertEqual(steps[0]['fields'], {'battery': 4.2})
        self.assertEqual(steps[1]['fields'], {'label': 'LBL-0042/7'})
        self.assertNotIn('battery', steps[0].get('marginal', []))
        for step in steps:
            self.assertEqual((step['answer']['by'], step['answer']['channel']), ('OP-1', 'panel'))
        # The first answer counts: the same ask answered again is refused, never applied twice.
        status, body = post(server.local + 'api/answer',
                            {'phone': 1, 'prompt': first['id'], 'value': '3.9'})
        self.assertEqual(status, 409, body)
        run = self.tile_json(server, 1)['run']
        value, text, low, high, outcome = self.stored_measurement(server, run, 'battery')
        self.assertEqual((text, outcome), ('4.2', 'pass'))
        self.assertEqual((value, low, high), (4.2, 3.6, 4.2))
        self.assertEqual(self.stored_measurement(server, run, 'label')[1], 'LBL-0042/7')

    def test_an_ask_in_its_marginal_band_is_marked_and_a_value_is_bounded(self):
        sequence = self.write('ask-marginal.seq',
                              'ask "Battery on the meter, V?" as battery number '
                              'expect battery in 3.6..4.2 marginal 3.5..4.3\n')
        server = self.serve(sequence)
        self.open(server)
        self.start(2)
        self.ask_shown(2, 'Battery on the meter, V?')
        prompt = self.tile_json(server, 2)['prompt']['id']
        # What the route refuses before any tile sees it.
        for body, why in (({'value': 'x' * 257}, '1 to 256 bytes'),
                          ({'value': '4\x01'}, 'control byte'),
                          ({'value': '4', 'verdict': 'pass'}, 'not both'),
                          ({'verdict': 'pass'}, 'takes a typed value'),
                          ({'value': '3.1234567'}, 'more than 6 digits after the point')):
            status, answer = post(server.local + 'api/answer',
                                  dict(body, phone=2, prompt=prompt))
            self.assertIn(status, (400, 422), body)
            self.assertIn(why, answer['error'])
        self.ask_shown(2, 'Battery on the meter, V?').send_keys('-0.5' + Keys.ENTER)
        self.assertEqual(self.settled(2), 'failed')
        self.start(2)
        self.ask_shown(2, 'Battery on the meter, V?').send_keys('4.3' + Keys.ENTER)
        self.assertEqual(self.settled(2), 'passed')
        self.assertEqual(self.run_steps(server, 2)[0]['marginal'], ['battery'])
        run = self.tile_json(server, 2)['run']
        self.assertEqual(self.stored_measurement(server, run, 'battery')[1:],
                         ('4.3', 3.6, 4.2, 'marginal'))

    def test_a_fixture_address_set_on_a_tile_reaches_its_next_runs_exec_steps(self):
        os.makedirs(os.path.join(self.work, 'fixtures'), exist_ok=True)
        probe = self.write('fixtures/probe',
                           '#!/bin/sh\nprintf \'{"at": "%s", "v": {"value": 3.71, "unit": "V"}}\''
                           ' "$KOLVANE_FIXTURE"\n')
        os.chmod(probe, 0o755)
        sequence = self.write('fixture.seq',
                              'exec probe expect v in 3.6..4.2 V marginal 3.5..4.3\n')
        server = self.serve(sequence)
        self.open(server)
        field = self.tile(3).find_element(By.CSS_SELECTOR, '.fixture')
        # A plan with exec steps: every tile has the field, under its serial.
        wait_for('the fixture fields', lambda: all(
            t.find_element(By.CSS_SELECTOR, '.fixture').is_displayed() for t in self.tiles()))
        # Not an address a program can be given: refused, and nothing starts.
        field.send_keys('tcp:10.0.0.9 5025')
        self.start(3)
        wait_for('the refusal', lambda: 'not printable text without spaces' in self.notice())
        self.assertEqual(self.state(3), 'idle')
        field.clear()
        field.send_keys('tcp:10.0.0.9:5025')
        self.start(3)
        self.assertEqual(self.settled(3), 'passed')
        step = self.run_steps(server, 3)[0]
        self.assertEqual(step['fields'], {'at': 'tcp:10.0.0.9:5025', 'v': 3.71})
        # The setting stays the tile's: the next run has it too, and the run keeps it.
        self.assertEqual(self.tile_json(server, 3)['fixture'], 'tcp:10.0.0.9:5025')
        self.scan(3, 'FIX-2')
        self.start(3)
        self.assertEqual(self.settled(3), 'passed')
        self.assertEqual(self.run_steps(server, 3)[0]['fields']['at'], 'tcp:10.0.0.9:5025')
        run = self.tile_json(server, 3)['run']
        stored = json.loads(urllib.request.urlopen(
            server.local + 'api/runs/%s/report.json' % run).read())[0]
        self.assertEqual(stored['fixture'], 'tcp:10.0.0.9:5025')
        self.assertEqual(self.stored_measurement(server, run, 'v')[1:],
                         ('3.71', 3.6, 4.2, 'pass'))

    def test_a_running_tile_shows_its_steps_as_they_end(self):
        sequence = self.write('steps.seq',
                              'GetMaxVolume expect value>=1\n'
                              'prompt "Go on?"\n'
                              'GetMaxVolume expect value==99\n'
                              'GetMaxVolume\n')
        server = self.serve(sequence)
        self.open(server)
        self.start(1)
        wait_for('the prompt on tile 1', lambda: self.prompt_shown(1))
        # Held at the prompt: the step before it is shown with its value.
        shown = wait_for('the first step on the tile', lambda: self.steps_shown(1))
        self.assertEqual(len(shown), 1, shown)
        self.assertEqual(shown[0][0], 'status-pass')
        self.assertIn('GetMaxVolume expect value>=1', shown[0][1])
        self.assertRegex(shown[0][1], r'value=\d+')
        self.tile(1).find_element(By.CSS_SELECTOR, 'button.answer.pass').click()
        self.assertEqual(self.settled(1), 'failed')
        shown = self.steps_shown(1)
        self.assertEqual([c for c, _ in shown], ['status-pass', 'status-pass', 'status-fail'])
        self.assertIn('expected value==99', shown[2][1])
        # The same after a reload, from the station's own picture.
        self.driver.refresh()
        wait_for('the steps after a reload', lambda: len(self.steps_shown(1)) == 3)

    def test_a_page_reloaded_while_steps_end_shows_every_step(self):
        # The page's reads of the tiles are held back a moment, so steps end
        # between a read and its answer: the tiles it reads are older than
        # the events it has shown meanwhile.
        sequence = self.write('paced.seq', 'GetMaxVolume\nwait 25ms\n' * 150)
        server = self.serve(sequence)
        held = self.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {
            'source': """
                const fetched = window.fetch;
                window.fetch = (url, ...rest) => fetched(url, ...rest).then((r) =>
                    String(url).startsWith('/api/phones') || String(url).startsWith('/api/runs/')
                        ? new Promise((done) => setTimeout(() => done(r), 150)) : r);"""})
        try:
            self.open(server)
            for i in range(1, 5):
                self.scan(i, 'PACED-%d' % i)
            self.driver.find_element(By.ID, 'start-all').click()
            self.give_operator('OP-1')
            wait_for('a step on every tile', lambda: all(
                self.tile_json(server, i)['done'] > 0 for i in range(1, 5)))
            self.driver.refresh()
            wait_for('four tiles', lambda: len(self.tiles()) == 4)
            for i in range(1, 5):
                self.assertEqual(self.settled(i), 'passed')
            for i in range(1, 5):
                stored = [s['step'] for s in self.run_steps(server, i)]
                self.assertEqual(len(stored), 300)

                def shown(i=i):
                    return self.driver.execute_script(
                        "return [...document.querySelectorAll('.tile[data-id=\"%d\"] .steps li .text')]"
                        ".map(t => t.textContent)" % i)
                # A page that lost its stream meanwhile shows the end from its read of the
                # tiles while that run's steps are still being read: they come soon after.
                try:
                    wait_for('tile %d to show its run\'s steps' % i, lambda: shown() == stored)
                except AssertionError:
                    self.assertEqual(shown(), stored)
        finally:
            self.driver.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument',
                                        {'identifier': held['identifier']})

    def test_a_prompt_no_one_answers_fails_after_the_prompt_timeout(self):
        sequence = self.write('unanswered.seq', 'prompt "Is the LED green?"\nGetMaxVolume\n')
        server = self.serve(sequence, extra=('--prompt-timeout', '1s'))
        self.open(server)
        self.start(1)
        wait_for('the prompt on tile 1', lambda: self.prompt_shown(1))
        self.assertEqual(self.settled(1), 'failed')
        self.assertIn('no answer within', self.message(1))
        self.assertFalse(self.tile(1).find_element(By.CSS_SELECTOR, '.prompt').is_displayed())

    def runs_stored(self, server):
        return json.loads(urllib.request.urlopen(server.local + 'api/runs?limit=1000').read())[
            'runs']

    def test_a_start_needs_a_serial_running_nowhere_else_and_clears_it_after(self):
        sequence = self.write('held.seq', 'prompt "Go on?"\nGetMaxVolume\n')
        server = self.serve(sequence)
        self.open(server)
        # Counts each time the page asks for the operator.
        self.driver.execute_script('''
            window.operatorAsked = 0;
            const box = document.getElementById('operator-ask');
            new MutationObserver(() => { if (!box.hidden) window.operatorAsked++; })
              .observe(box, {attributes: true, attributeFilter: ['hidden']});''')
        # No serial: refused, and the page says which tile.
        self.tile(1).find_element(By.CSS_SELECTOR, 'button.start').click()
        self.give_operator('OP-7')
        wait_for('the refusal told', lambda: 'Phone 1 has no serial' in self.notice())
        self.assertEqual(self.state(1), 'idle')
        # A serial running on another tile: refused, and the refusal stored.
        self.scan(1, 'DUP-1')
        self.start(1)
        wait_for('the prompt on tile 1', lambda: self.prompt_shown(1))
        self.scan(2, 'DUP-1')
        self.start(2)
        wait_for('the duplicate told',
                 lambda: 'Phone 2: the serial DUP-1 is running on Phone 1' in self.notice())
        self.assertEqual(self.state(2), 'refused')
        self.assertEqual('the serial DUP-1 is running on Phone 1',
                         self.message(2))
        wait_for('the refusal stored', lambda: [
            (r['serial'], r['phone']) for r in self.runs_stored(server)
            if r['outcome'] == 'refused'] == [('DUP-1', '127.0.0.1:%d' % self.phones[1].port)])
        # The run ends: its serial leaves the tile; the refused one stays to be corrected.
        self.tile(1).find_element(By.CSS_SELECTOR, 'button.answer.pass').click()
        self.assertEqual(self.settled(1), 'passed')
        wait_for('the serial cleared', lambda: self.tile(1).find_element(
            By.CSS_SELECTOR, '.serial').get_attribute('value') == '')
        self.assertEqual(self.text('.step', self.tile(1)), 'Unit DUP-1')
        self.assertEqual(self.tile(2).find_element(By.CSS_SELECTOR, '.serial')
                         .get_attribute('value'), 'DUP-1')
        # Start all starts the tile with a serial and names those without.
        self.driver.find_element(By.ID, 'start-all').click()
        wait_for('the tiles without a serial named', lambda: all(
            'Phone %d has no serial' % i in self.notice() for i in (1, 3, 4)))
        wait_for('the prompt on tile 2', lambda: self.prompt_shown(2))
        for i in (1, 3, 4):
            self.assertEqual(self.state(i), 'idle' if i != 1 else 'passed')
        self.tile(2).find_element(By.CSS_SELECTOR, 'button.answer.pass').click()
        self.assertEqual(self.settled(2), 'passed')
        # Asked once for the page, and stored with each of its runs.
        self.assertEqual(self.driver.execute_script('return window.operatorAsked'), 1)
        self.assertEqual(self.text('#operator'), 'Operator: OP-7')
        for i in (1, 2):
            self.assertEqual(self.tile_json(server, i)['operator'], 'OP-7')
        # A new page asks again.
        self.driver.refresh()
        wait_for('four tiles', lambda: len(self.tiles()) == 4)
        self.scan(3, 'NEW-3')
        self.tile(3).find_element(By.CSS_SELECTOR, 'button.start').click()
        self.assertTrue(self.driver.find_element(By.ID, 'operator-ask').is_displayed())

    def colour(self, i):
        return self.tile(i).find_element(By.CSS_SELECTOR, '.state').value_of_css_property(
            'background-color')

    def test_a_refused_unit_shows_refused_never_the_last_verdict_nor_its_serial(self):
        # A serial that has failed once already, for the retest limit.
        earlier = self.serve(self.failing)
        self.open(earlier)
        self.scan(4, 'KV-0005')
        self.start(4)
        self.assertEqual(self.settled(4), 'failed')
        red = self.colour(4)
        earlier.stop()
        check = self.write('may-start', 'grep -q \'"serial":"KV-9999"\' && '
                           '{ echo "unit KV-9999 is scrapped"; exit 1; }; exit 0\n')
        held = self.write('held.seq', 'prompt "Go on?"\nGetMaxVolume\n')
        server = self.serve(held, extra=('--serial-pattern', 'KV-[0-9]{4}', '--check-unit',
                                         'sh ' + check, '--max-retests', '1'))
        self.open(server)

        def passed(i, serial):
            self.scan(i, serial)
            self.start(i)
            wait_for('the prompt on tile %d' % i, lambda: self.prompt_shown(i))
            self.tile(i).find_element(By.CSS_SELECTOR, 'button.answer.pass').click()
            self.assertEqual(self.settled(i), 'passed')
            self.assertEqual(self.text('.step', self.tile(i)), 'Unit ' + serial)

        passed(1, 'KV-0001')
        green = self.colour(1)
        # A new serial typed is another unit: the last verdict and serial leave at once.
        field = self.tile(1).find_element(By.CSS_SELECTOR, '.serial')
        field.send_keys('KV-0011')
        self.assertEqual(self.state(1), 'idle')
        self.assertNotIn('KV-0001', self.tile(1).text)
        field.clear()
        # Phone 4 holds KV-0004 at its prompt while another tile asks for it.
        self.scan(4, 'KV-0004')
        self.start(4)
        wait_for('the prompt on tile 4', lambda: self.prompt_shown(4))
        cases = (
            (1, 'KV-12', 'the serial KV-12 does not match --serial-pattern KV-[0-9]{4}'),
            (2, 'KV-0004', 'the serial KV-0004 is running on Phone 4'),
            (3, 'KV-9999', 'refused by --check-unit: unit KV-9999 is scrapped'),
            (2, 'KV-0005', 'serial KV-0005 has failed 1 runs already (--max-retests 1)'),
        )
        for i, serial, why in cases:
            with self.subTest(serial=serial):
                if i != 1:
                    passed(i, 'KV-%04d' % (10 + i))
                before = 'KV-%04d' % (10 + i) if i != 1 else 'KV-0001'
                self.scan(i, serial)
                self.start(i)
                wait_for('tile %d refused' % i, lambda: self.state(i) == 'refused')
                self.assertEqual(self.message(i), why)
                self.assertEqual(self.text('.step', self.tile(i)), 'Unit ' + serial)
                self.assertNotIn(before, self.tile(i).text, 'the last unit is still shown')
                self.assertNotIn(self.colour(i), (green, red))
                tile = self.tile_json(server, i)
                self.assertEqual((tile['state'], tile['run_serial'], tile['message']),
                                 ('refused', serial, why))
                self.assertEqual(self.tile(i).find_element(By.CSS_SELECTOR, '.serial')
                                 .get_attribute('value'), serial, 'kept to be corrected')
        self.tile(4).find_element(By.CSS_SELECTOR, 'button.answer.pass').click()
        self.assertEqual(self.settled(4), 'passed')
        # The history has each refusal as refused, none as failed.
        refused = sorted(r['serial'] for r in self.runs_stored(server) if r['outcome'] == 'refused')
        self.assertEqual(refused, ['KV-0004', 'KV-0005', 'KV-12', 'KV-9999'])
        self.assertNotIn('failed', [r['outcome'] for r in self.runs_stored(server)
                                    if r['serial'] != 'KV-0005'])

    def yield_drawn(self):
        """The Yield view's bars as the page's SVG has them."""
        return self.driver.execute_script('''
            const hours = [...document.querySelectorAll('#yield-hours rect.bar')].map(r => ({
              hour: r.dataset.hour, units: Number(r.dataset.units),
              first_pass: Number(r.dataset.firstPass), height: Number(r.getAttribute('height'))}));
            const failures = [...document.querySelectorAll('#yield-pareto rect.pareto')].map(r => ({
              step: r.dataset.step, count: Number(r.dataset.count),
              width: Number(r.getAttribute('width'))}));
            return {hours, failures};''')

    def store_yield(self, server, by):
        out = subprocess.run([ARGS.station, '--db', server.db, 'yield', '--by', by, '--json'],
                             capture_output=True, text=True, timeout=60,
                             env=clean_env(self.work, KOLVANE_STATION_SPOOL=os.path.join(
                                 self.work, 'spool')))
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def assert_yield_drawn_as_stored(self, server):
        """The bars read back from the SVG: as many, as high and as long as the store counts."""
        stored = self.store_yield(server, 'hour')
        want_hours = sorted((g['group'] if 'group' in g else g['key'], g['units'],
                             g['first_pass']) for g in stored['groups'])
        want_failures = [(f['step'], f['count']) for f in stored['failures']]
        drawn = wait_for('the Yield view as the store has it', lambda: (
            lambda d: d if (sorted((h['hour'], h['units'], h['first_pass']) for h in d['hours'])
                            == want_hours and [(f['step'], f['count']) for f in d['failures']]
                            == want_failures[:12]) else None)(self.yield_drawn()))
        tallest = 210 - 18 - 34  # the chart's 100%
        for h in drawn['hours']:
            self.assertAlmostEqual(h['height'], tallest * h['first_pass'] / h['units'], delta=0.5)
        most = max([f['count'] for f in drawn['failures']] or [1])
        for f in drawn['failures']:
            self.assertAlmostEqual(f['width'], (480 - 200 - 36) * f['count'] / most, delta=0.5)
        return stored, drawn

    def test_the_yield_view_draws_first_pass_yield_and_the_failures(self):
        sequence = self.write('judged.seq', 'GetMaxVolume expect value>=1\nprompt "Is it good?"\n')
        server = self.serve(sequence)
        self.open(server)
        # Y-2 fails its first run and passes its retest: three units, two first time.
        for i, serial, verdict in ((1, 'Y-1', 'pass'), (2, 'Y-2', 'fail'), (3, 'Y-3', 'pass'),
                                   (2, 'Y-2', 'pass')):
            self.scan(i, serial)
            self.start(i)
            wait_for('the prompt on tile %d' % i, lambda i=i: self.prompt_shown(i))
            self.tile(i).find_element(By.CSS_SELECTOR, 'button.answer.' + verdict).click()
            self.assertEqual(self.settled(i), 'passed' if verdict == 'pass' else 'failed')
        stored, drawn = self.assert_yield_drawn_as_stored(server)
        self.assertEqual(sum(h['units'] for h in drawn['hours']), 3)
        self.assertEqual(sum(h['first_pass'] for h in drawn['hours']), 2)
        self.assertEqual(drawn['failures'][0]['step'], 'prompt "Is it good?"')
        self.assertEqual(drawn['failures'][0]['count'], 1)
        # This station's figures and runs, with a switch to every station's (one here).
        station = json.loads(urllib.request.urlopen(server.local + 'api/status').read())['station']
        self.assertTrue(self.text('#yield-status').startswith('Station %s:' % station),
                        self.text('#yield-status'))
        self.assertEqual(set(self.driver.execute_script(
            "return [...document.querySelectorAll('#runs td.station')].map(c => c.textContent)")),
            {station})
        self.driver.find_element(By.ID, 'yield-all').click()
        wait_for('the figures of all stations',
                 lambda: self.text('#yield-status').startswith('All stations'))
        self.assertEqual(
            self.driver.find_element(By.ID, 'yield-all').get_attribute('aria-pressed'), 'true')
        self.assert_yield_drawn_as_stored(server)
        # Every request the view made stayed on the station.
        for url in self.driver.execute_script(
                "return performance.getEntriesByType('resource').map(e => e.name)"):
            self.assertTrue(url.startswith(server.local), url)

    def test_four_scanned_phones_run_the_factory_sequence_and_the_yield_agrees(self):
        line = os.path.join(self.work, 'line')
        os.makedirs(line, exist_ok=True)
        shutil.copy(os.path.join(ARGS.sequences, 'factory.seq'), line)
        # The exec steps' programs: the build's simulated supply and RF tester.
        os.symlink(os.path.join(os.path.dirname(ARGS.station), 'fixtures'),
                   os.path.join(line, 'fixtures'))
        with open(os.path.join(line, 'payload.bin'), 'wb') as f:
            f.write(os.urandom(64 << 10))
        with open(os.path.join(ARGS.sequences, 'factory.keys')) as f:
            keys = f.read()
        phones = [PhoneProcess(self.work, 'line%d' % i, keys=keys) for i in range(4)]
        try:
            db = os.path.join(self.work, 'line.db')
            server = Server(self.work, phones, os.path.join(line, 'factory.seq'), db)
            self.servers.append(server)
            self.open(server)
            for i in range(1, 5):
                self.scan(i, 'LINE-%d' % i)
            self.driver.find_element(By.ID, 'start-all').click()
            self.give_operator('OP-LINE')
            # Every prompt passed, but phone 3's LED check.
            answered = set()

            def answer_prompts():
                for i in range(1, 5):
                    prompt = self.tile_json(server, i)['prompt']
                    if prompt and (i, prompt['id']) not in answered and self.prompt_shown(i):
                        verdict = 'fail' if i == 3 and 'LED' in prompt['text'] else 'pass'
                        self.tile(i).find_element(By.CSS_SELECTOR,
                                                  'button.answer.' + verdict).click()
                        answered.add((i, prompt['id']))
                return all(self.tile_json(server, i)['state'] not in ('running', 'idle')
                           for i in range(1, 5))
            wait_for('the four runs to end', answer_prompts, timeout=300)
            self.assertEqual([self.state(i) for i in range(1, 5)],
                             ['passed', 'passed', 'failed', 'passed'])
            stored, drawn = self.assert_yield_drawn_as_stored(server)
            runs = [r for r in self.runs_stored(server) if r['sequence'] == 'factory.seq']
            self.assertEqual(sorted((r['serial'], r['outcome']) for r in runs),
                             [('LINE-1', 'passed'), ('LINE-2', 'passed'), ('LINE-3', 'failed'),
                              ('LINE-4', 'passed')])
            # yield --csv, over everything, says the same of the stored runs.
            out = subprocess.run([ARGS.station, '--db', db, 'yield', '--csv'], capture_output=True,
                                 text=True, timeout=60, env=clean_env(
                                     self.work, KOLVANE_STATION_SPOOL=os.path.join(
                                         self.work, 'spool')))
            self.assertEqual(out.returncode, 0, out.stderr)
            groups, failures = out.stdout.split('\n\n')
            header, total = list(csv.reader(io.StringIO(groups.strip())))[:2]
            cells = dict(zip(header, total))
            self.assertEqual((int(cells['units']), int(cells['first_pass'])), (4, 3))
            self.assertEqual(int(cells['passed']), 3)
            self.assertEqual(int(cells['failed']), 1)
            self.assertEqual((sum(h['units'] for h in drawn['hours']),
                              sum(h['first_pass'] for h in drawn['hours'])), (4, 3))
            failed = list(csv.DictReader(io.StringIO(failures.strip())))
            self.assertEqual([(f['step'], str(f['count'])) for f in drawn['failures']],
                             [(row['step'], row['failed_runs']) for row in failed])
            self.assertIn('LED', drawn['failures'][0]['step'])
        finally:
            for p in phones:
                p.stop()

    def test_an_idle_tile_says_whether_its_phone_answers(self):
        server = self.serve(extra=('--timeout', '500'))
        self.open(server)
        for i in range(1, 5):
            wait_for('tile %d to say its phone answers' % i,
                     lambda i=i: self.text('.probe', self.tile(i)) == 'answers')
        self.phones[3].kill()
        wait_for('tile 4 to say its phone does not',
                 lambda: self.text('.probe', self.tile(4)) == 'no answer')
        self.assertEqual(self.text('.probe', self.tile(1)), 'answers')

    def test_a_long_push_shows_its_progress_moving_on_the_tile(self):
        with open(os.path.join(self.work, 'large.bin'), 'wb') as f:
            f.write(os.urandom(32 << 20))
        sequence = self.write('large.seq', 'push large.bin large.bin\nGetMaxVolume\n')
        # One request at a time keeps the push seconds long on a fast machine too.
        server = self.serve(sequence, extra=('--window', '1'))
        self.open(server)
        # Every figure the tile's transfer line shows, and its bar's value, as they change.
        self.driver.execute_script('''
            window.moved = [];
            new MutationObserver(() => {
              const t = document.querySelector('.tile[data-id="1"] .transfer');
              if (!t || t.hidden) return;
              const f = t.querySelector('.transfer-figures').textContent;
              const v = t.querySelector('progress').value;
              const last = window.moved[window.moved.length - 1];
              if (!last || last[0] !== f) window.moved.push([f, v]);
            }).observe(document.getElementById('tiles'),
                       {subtree: true, childList: true, characterData: true, attributes: true});''')
        self.start(1)
        self.assertEqual(self.settled(1), 'passed')
        moved = self.driver.execute_script('return window.moved')
        self.assertGreaterEqual(len(moved), 2, 'the transfer did not move on the tile: %s' % moved)
        values = [v for _, v in moved]
        self.assertEqual(values, sorted(values), moved)
        self.assertLess(values[0], values[-1], moved)
        for figures, _ in moved:
            self.assertRegex(figures, r'^[\d.]+ [KMG]?i?B of 32\.0 MiB \u00b7 [\d.]+ [KMG]?i?B/s '
                                      r'\u00b7 \d+:\d\d\.\d left$')
        # Its step has ended: the line is gone, and the step is on the tile.
        transfer = self.tile(1).find_elements(By.CSS_SELECTOR, '.transfer')
        self.assertTrue(not transfer or not transfer[0].is_displayed())
        self.assertIsNone(self.tile_json(server, 1)['transfer'])

    def test_an_edited_include_is_taken_at_the_next_start_and_a_broken_one_is_named(self):
        part = self.write('part.inc', 'GetMaxVolume\n')
        sequence = self.write('edited.seq', 'GetMaxVolume expect value>=1\ninclude part.inc\n')
        server = self.serve(sequence)
        self.open(server)
        wait_for('the header', lambda: '2 steps' in self.text('#sequence'))
        first = self.text('#sequence')
        with open(part, 'w') as f:
            f.write('GetMaxVolume\nGetMaxVolum\n')  # a typing mistake
        self.start(1)
        self.assertEqual(self.settled(1), 'passed')
        notice = wait_for('the plan notice', lambda: self.driver.find_element(
            By.ID, 'plan-notice').is_displayed() and self.text('#plan-notice'))
        self.assertIn('part.inc', notice)
        self.assertIn('2 steps', self.text('#sequence'))
        with open(part, 'w') as f:
            f.write('GetMaxVolume\nGetMaxVolume\nGetMaxVolume\n')
        self.start(1)
        self.assertEqual(self.settled(1), 'passed')
        wait_for('the new plan in the header', lambda: '4 steps' in self.text('#sequence'))
        self.assertNotEqual(self.text('#sequence').split(' \u00b7 ')[2], first.split(' \u00b7 ')[2])
        self.assertFalse(self.driver.find_element(By.ID, 'plan-notice').is_displayed())
        self.assertIn('4 of 4 steps', self.text('.progress', self.tile(1)))

class LineScreen(unittest.TestCase):
    """The panel on a line PC's 1366x768 screen: every position in view, four
    and eight of them, in each state a tile can show. With KOLVANE_SCREENSHOTS=DIR
    it saves each screen there (docs/screenshots is made so)."""

    SEQUENCE = ('StartKeyTest expect result==0\n'
                'GetPressKeyValue expect keys has 116\n'
                'GetPressKeyValue until keys has 115 within 120s every 500ms\n'
                'prompt "Is the whole screen white?"\n')

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='kolvane-line-')
        # Each phone's keys steer its run: 114 fails the first step, 116 alone
        # keeps it polling (running), 116 and 115 reach the prompt.
        cls.keys = {'idle': '116 115\n', 'running': '116\n', 'passed': '116 115\n',
                    'failed': '114\n', 'refused': '116 115\n', 'fault': '116 115\n',
                    'incomplete': '116\n', 'prompt': '116 115\n'}
        cls.phones = {name: PhoneProcess(cls.work, name, keys=keys)
                      for name, keys in cls.keys.items()}
        cls.sequence = os.path.join(cls.work, 'line.seq')
        with open(cls.sequence, 'w') as f:
            f.write(cls.SEQUENCE)
        # A unit the line's system scrapped is refused; one it cannot be asked about a station fault.
        cls.hook = os.path.join(cls.work, 'check-unit')
        with open(cls.hook, 'w') as f:
            f.write('#!/bin/sh\nunit=$(cat)\ncase "$unit" in\n'
                    '  *SCRAP*) echo "unit is scrapped"; exit 1;;\n'
                    '  *BROKEN*) exit 127;;\nesac\nexit 0\n')
        os.chmod(cls.hook, 0o755)
        # The line's MES takes every report.
        cls.mes = os.path.join(cls.work, 'mes')
        with open(cls.mes, 'w') as f:
            f.write('#!/bin/sh\ncat >/dev/null\n[ ! -e "%s" ]\n' % os.path.join(cls.work, 'mes-down'))
        os.chmod(cls.mes, 0o755)
        cls.db = os.path.join(cls.work, 'line.db')
        cls.shots = os.environ.get('KOLVANE_SCREENSHOTS')
        options = webdriver.ChromeOptions()
        options.binary_location = ARGS.chromium
        for a in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage',
                  '--window-size=1366,768', '--hide-scrollbars', '--no-first-run',
                  '--disable-extensions'):
            options.add_argument(a)
        cls.driver = webdriver.Chrome(service=Service(ARGS.chromedriver), options=options)
        cls.left_incomplete()

    @classmethod
    def left_incomplete(cls):
        """A station killed during a run leaves it incomplete for the next to show."""
        s = Server(cls.work, [cls.phones['incomplete']], cls.sequence, cls.db,
                   extra=('--check-unit', cls.hook))
        try:
            code, answer = post(s.local + 'api/start', {'phone': 1, 'serial': 'KV-LEFT'})
            assert code == 200, (code, answer)
            wait_for('the run to be stored', lambda: json.loads(urllib.request.urlopen(
                s.local + 'api/runs').read())['runs'])
        finally:
            s.proc.kill()
            s.proc.wait()
            s.err.close()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        for p in cls.phones.values():
            p.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.server = None

    def tearDown(self):
        self.finish(self.id().split('.')[-1])

    def finish(self, name):
        os.makedirs(ARGS.out, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARGS.out, name + '.png'))
        if self.server:
            with open(os.path.join(ARGS.out, name + '.log'), 'w') as log:
                log.write(self.server.output())
            self.server.stop()
            self.server = None

    def tile(self, i):
        return self.driver.find_element(By.CSS_SELECTOR, '.tile[data-id="%d"]' % i)

    def state(self, i):
        return self.tile(i).find_element(By.CSS_SELECTOR, '.state').text.lower()

    def reached(self, i, end):
        """Whether tile i is in state end; a failure when it ended in another."""
        # Read once: a tile that ends between two reads is neither missed nor misread.
        state = self.state(i)
        if state != end and state not in ('idle', 'running'):
            self.fail('tile %d is %s, not %s: %s' % (i, state, end, self.tile(i).text))
        return state == end

    def waiting(self):
        return [self.driver.find_element(By.ID, w).text for w in ('waiting-mes', 'waiting-store')]

    def line(self, states, addresses=None, sequence=None, settled=True, db=None):
        """Serves the phones for these states, in order, and sets each tile in its state."""
        phones = [self.phones[s] for s in states]
        self.server = Server(self.work, phones, sequence or self.sequence, db or self.db,
                             extra=('--check-unit', self.hook, '--upload', self.mes,
                                    '--prompt-timeout', '600s'),
                             addresses=addresses)
        self.driver.get(self.server.local)
        wait_for('%d tiles' % len(states), lambda: len(self.driver.find_elements(
            By.CSS_SELECTOR, '.tile')) == len(states))
        wait_for('the live link', lambda: self.driver.find_element(By.ID, 'link').text == 'live')
        # Serials as long as a line's: twelve characters.
        serials = {'running': 'KV-2027-0002', 'passed': 'KV-2027-0003', 'failed': 'KV-2027-0004',
                   'refused': 'KV-SCRAP-005', 'fault': 'KV-BROKEN-06', 'prompt': 'KV-2027-0008'}
        for i, s in enumerate(states, 1):
            if s in serials:
                code, answer = post(self.server.local + 'api/start',
                                    {'phone': i, 'serial': serials[s], 'operator': 'OP-7'})
                self.assertEqual(code, 409 if s in ('refused', 'fault') else 200, answer)
        want = {'idle': 'idle', 'running': 'running', 'passed': 'running', 'failed': 'failed',
                'refused': 'refused', 'fault': 'station fault', 'incomplete': 'incomplete',
                'prompt': 'running'}
        for i, s in enumerate(states, 1):
            end = 'passed' if s == 'passed' and sequence else want[s]
            wait_for('tile %d %s' % (i, s), lambda i=i, end=end: self.reached(i, end))
            if s in ('passed', 'prompt') and sequence is None:
                wait_for('the prompt on tile %d' % i, lambda i=i: self.tile(i).find_element(
                    By.CSS_SELECTOR, '.prompt').is_displayed())
            if s == 'passed' and sequence is None:
                self.tile(i).find_element(By.CSS_SELECTOR, 'button.answer.pass').click()
                wait_for('tile %d passed' % i, lambda i=i: self.state(i) == 'passed')
        # The header's counts once the runs are stored and their reports delivered: nothing waits.
        if settled:
            wait_for('nothing waiting', lambda: self.waiting() == ['MES: 0 waiting',
                                                                   'Store: 0 waiting'])

    def assert_all_in_view(self, n):
        boxes = self.driver.execute_script('''
            const tiles = [...document.querySelectorAll('.tile')].map(t => {
              const r = t.getBoundingClientRect();
              // Any text wider than its box (a field scrolls its own).
              const out = [...t.querySelectorAll('*')].filter(e => e.offsetParent &&
                e.tagName !== 'INPUT' && e.scrollWidth > e.clientWidth + 1).map(e => e.className);
              // What the operator acts on and reads: whole, inside the tile.
              const cut = [...t.querySelectorAll(
                  '.head, .state, label, .actions, .reason, .message, .prompt-text, .answers')]
                .filter(e => e.offsetParent).filter(e => {
                  const p = e.getBoundingClientRect();
                  return p.top < r.top || p.bottom > r.bottom || e.scrollHeight > e.clientHeight + 1;
                }).map(e => e.className || e.tagName);
              return {l: r.left, t: r.top, r: r.right, b: r.bottom, out, cut};
            });
            return {w: innerWidth, h: innerHeight, tiles};''')
        # A 1366x768 window: what is left of it under a browser's own bars, at most 768 high.
        self.assertEqual(boxes['w'], 1366)
        self.assertLessEqual(boxes['h'], 768)
        self.assertEqual(len(boxes['tiles']), n)
        for i, b in enumerate(boxes['tiles'], 1):
            with self.subTest(tile=i):
                self.assertGreaterEqual(b['l'], 0, b)
                self.assertGreaterEqual(b['t'], 0, b)
                self.assertLessEqual(b['r'], boxes['w'], b)
                self.assertLessEqual(b['b'], boxes['h'], b)
                self.assertEqual(b['out'], [], 'text overflows its box')
                self.assertEqual(b['cut'], [], 'cut off by the tile')
        self.assert_serials_whole()
        self.assert_no_text_overlaps()

    def assert_serials_whole(self, serial='KV-2027-0012'):
        """Every tile's serial field shows a twelve-character serial whole."""
        widths = self.driver.execute_script('''
            return [...document.querySelectorAll('.tile .serial')].map(f => {
              const was = f.value;
              f.value = arguments[0];
              const w = [f.scrollWidth, f.clientWidth];
              f.value = was;
              return w;
            });''', serial)
        for i, (scroll, client) in enumerate(widths, 1):
            with self.subTest(tile=i):
                self.assertLessEqual(scroll, client, 'serial %s cut' % serial)

    def assert_no_text_overlaps(self):
        """In each tile no line of text is drawn over another, and a box that
        clips its text (the step list) clips it between lines, never through one."""
        found = self.driver.execute_script('''
            const inter = (a, b) => ({l: Math.max(a.l, b.l), t: Math.max(a.t, b.t),
                                      r: Math.min(a.r, b.r), b: Math.min(a.b, b.b)});
            const box = (r) => ({l: r.left, t: r.top, r: r.right, b: r.bottom});
            const empty = (a) => a.r - a.l < 1 || a.b - a.t < 1;
            return [...document.querySelectorAll('.tile')].map(tile => {
              const lines = [], cut = [];
              const add = (node, rects, what) => {
                // What the boxes around it let show of it.
                let view = box(tile.getBoundingClientRect());
                for (let e = node.parentElement; e && e !== tile; e = e.parentElement) {
                  if (getComputedStyle(e).overflow !== 'visible')
                    view = inter(view, box(e.getBoundingClientRect()));
                }
                for (const r of rects) {
                  const line = box(r);
                  if (empty(line)) continue;
                  const seen = inter(line, view);
                  if (empty(seen)) continue; // clipped whole
                  if (seen.t > line.t + 1 || seen.b < line.b - 1) cut.push(what);
                  else lines.push({what, node, ...seen});
                }
              };
              const walk = document.createTreeWalker(tile, NodeFilter.SHOW_TEXT);
              for (let n = walk.nextNode(); n; n = walk.nextNode()) {
                // Not drawn: a closed <details>' text, say.
                if (!n.textContent.trim() || !n.parentElement.checkVisibility()) continue;
                const range = document.createRange();
                range.selectNodeContents(n);
                add(n, range.getClientRects(), n.textContent.trim().slice(0, 40));
              }
              for (const f of tile.querySelectorAll('input'))
                if (f.offsetParent) add(f, [f.getBoundingClientRect()], f.className);
              const over = [];
              for (let i = 0; i < lines.length; i++)
                for (let j = i + 1; j < lines.length; j++) {
                  const a = lines[i], b = lines[j];
                  if (a.node === b.node) continue;
                  const o = inter(a, b);
                  if (o.r - o.l > 1 && o.b - o.t > 1) over.push([a.what, b.what]);
                }
              return {cut, over};
            });''')
        for i, f in enumerate(found, 1):
            with self.subTest(tile=i):
                self.assertEqual(f['cut'], [], 'a line cut through')
                self.assertEqual(f['over'], [], 'text drawn over text')

    def save(self, name):
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            self.driver.save_screenshot(os.path.join(self.shots, name + '.png'))

    def big(self):
        return self.driver.execute_script("return document.body.classList.contains('big')")

    def test_eight_positions_fit_the_screen_each_in_its_state(self):
        self.line(['idle', 'running', 'passed', 'failed', 'refused', 'fault', 'incomplete',
                   'prompt'])
        self.assert_all_in_view(8)
        self.assertFalse(self.big())
        # No exec steps, no position with a fixture: the serial has its line alone.
        self.assertFalse(any(f.is_displayed() for f in self.driver.find_elements(
            By.CSS_SELECTOR, '.tile .fixture')))
        self.save('eight-positions')

    def test_eight_positions_with_fixtures_keep_the_serial_whole(self):
        # Each position's fixture address from the address file: the field under the serial.
        states = ['idle', 'running', 'passed', 'failed', 'refused', 'fault', 'incomplete',
                  'prompt']
        self.line(states, addresses=['127.0.0.1:%d fixture=tcp:10.0.0.%d:5025' % (
            self.phones[s].port, i) for i, s in enumerate(states, 1)])
        self.assert_all_in_view(8)
        self.assertEqual([f.get_attribute('value') for f in self.driver.find_elements(
            By.CSS_SELECTOR, '.tile .fixture') if f.is_displayed()],
            ['tcp:10.0.0.%d:5025' % i for i in range(1, 9) if states[i - 1] != 'prompt'])

    def test_a_long_address_wraps_and_every_step_number_shows_whole(self):
        # A phone on a serial port's long name, beside one that runs twelve steps.
        sequence = os.path.join(self.work, 'twelve.seq')
        with open(sequence, 'w') as f:
            f.write('StartKeyTest\n' + 'GetPressKeyValue expect keys has 116\n' * 11)
        address = 'serial:/dev/kolvane/line-4-position-1-fixture-left-port-0'
        self.line(['idle', 'passed'], sequence=sequence,
                  addresses=[address, '127.0.0.1:%d' % self.phones['passed'].port])
        self.assert_all_in_view(2)
        self.assertEqual(self.tile(1).find_element(By.CSS_SELECTOR, '.address').text, address)
        numbers = self.driver.execute_script('''
            const list = document.querySelector('.tile[data-id="2"] .steps');
            const box = list.getBoundingClientRect();
            return [...list.querySelectorAll('.n')].map(n => {
              const r = n.getBoundingClientRect();
              return [n.textContent, r.left >= box.left && r.right <= box.right];
            });''')
        self.assertEqual(numbers, [['%d.' % i, True] for i in range(1, 13)])

    def test_the_header_counts_the_reports_waiting_for_the_mes_until_it_takes_them(self):
        down = os.path.join(self.work, 'mes-down')
        open(down, 'w').close()
        try:
            # A store of its own: its queue holds this run's report alone, tried
            # again a second after it failed.
            self.line(['failed'], settled=False, db=os.path.join(self.work, 'mes.db'))
            wait_for('a report waiting', lambda: self.waiting()[0] == 'MES: 1 waiting')
            self.assertIn('behind', self.driver.find_element(By.ID, 'waiting-mes')
                          .get_attribute('class'))
        finally:
            os.remove(down)
        wait_for('the report delivered', lambda: self.waiting() == ['MES: 0 waiting',
                                                                    'Store: 0 waiting'])

    def test_four_positions_fit_the_screen_in_big_type(self):
        for name, states in (('four-positions-a', ['idle', 'running', 'passed', 'failed']),
                             ('four-positions-b', ['refused', 'fault', 'incomplete', 'prompt'])):
            with self.subTest(screen=name):
                self.line(states)
                self.assert_all_in_view(4)
                self.assertTrue(self.big())
                # Read from a metre: the state word and the serial in large type.
                for i in range(1, 5):
                    for part, least in (('.state', 36), ('.serial', 32)):
                        size = self.tile(i).find_element(By.CSS_SELECTOR, part) \
                            .value_of_css_property('font-size')
                        self.assertGreaterEqual(float(size.rstrip('px')), least, part)
                self.save(name)
                self.finish(name)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--station', required=True)
    parser.add_argument('--phone', required=True)
    parser.add_argument('--factory', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--sequences', default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', '..', 'station', 'sequences'))
    parser.add_argument('--chromium', default='/usr/bin/chromium')
    parser.add_argument('--chromedriver', default='/usr/bin/chromedriver')
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], '-v', *rest])


if __name__ == '__main__':
    main()
