// The operator panel. Every text from the station is set with textContent:
// serials and phone messages are shown as typed, never read as markup.
'use strict';

const tiles = new Map(); // id -> {el, parts, data, shownAt, dirty, steps, stepsRun, answering}
let epoch = null;
let token = sessionStorage.getItem('kolvane-token') || '';
let source = null;

const $ = (id) => document.getElementById(id);

function make(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function notice(text) {
  const n = $('notice');
  n.textContent = text;
  n.hidden = false;
  clearTimeout(notice.timer);
  notice.timer = setTimeout(() => { n.hidden = true; }, 8000);
}

// The token, when there is one, kept by this tab alone and sent as a header:
// off loopback every read needs it too. Where the browser sends no header (the
// event stream, a report's link) a ticket asked with it goes in the address.
function auth() {
  return token ? { Authorization: 'Bearer ' + token } : {};
}

// '?ticket=...' for an event stream ('events', used once) or the report links
// ('reports', for a few minutes); '' with no token, or when none is given.
async function ticket(what) {
  if (!token) return '';
  try {
    const res = await fetch('/api/tickets', {
      method: 'POST',
      headers: Object.assign({ 'Content-Type': 'application/json' }, auth()),
      body: JSON.stringify({ for: what }),
    });
    if (!res.ok) return '';
    return '?ticket=' + encodeURIComponent((await res.json()).ticket);
  } catch (e) {
    return '';
  }
}

// The report links' ticket, asked again before it ends; the links shown take the new one.
let reports = '';
let planExec = false; // the plan runs fixture programs: the tiles show their fixture field
async function renewReports() {
  reports = await ticket('reports');
  for (const a of document.querySelectorAll('a[href^="/api/runs/"]'))
    a.href = a.getAttribute('href').split('?')[0] + reports;
}

function askToken() {
  $('token-box').hidden = false;
  $('token').focus();
}

// quiet: the caller shows a refusal where it belongs (a tile's field), not as a notice.
async function post(path, body, { quiet = false } = {}) {
  const headers = Object.assign({ 'Content-Type': 'application/json' }, auth());
  let res;
  try {
    res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
  } catch (e) {
    notice('The station does not answer: ' + e.message);
    return null;
  }
  const data = await res.json().catch(() => ({}));
  if (res.status === 401) askToken();
  if (!res.ok && !(quiet && data.error)) notice(data.error || ('The station answered ' + res.status));
  if (!res.ok && !data.error) data.error = 'The station answered ' + res.status;
  return data;
}

// Who starts runs from this page: asked once, at the first start, and sent
// with every start after it (the header's button changes it).
let operatorId = null;
let operatorWaiting = [];

function setOperator(by) {
  operatorId = by;
  $('operator').textContent = 'Operator: ' + (by || 'none');
  if (!by) return;
  $('operator-ask').hidden = true;
  const waiting = operatorWaiting;
  operatorWaiting = [];
  for (const resolve of waiting) resolve(by);
}

function askOperator() {
  if (operatorId) return Promise.resolve(operatorId);
  const box = $('operator-ask');
  box.hidden = false;
  $('operator-id').value = '';
  $('operator-id').focus();
  return new Promise((resolve) => operatorWaiting.push(resolve));
}

function clock(ms) {
  const tenths = Math.max(0, Math.floor(ms / 100));
  const s = Math.floor(tenths / 10);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0') + '.' + (tenths % 10);
}

function tileFor(p) {
  let t = tiles.get(p.id);
  if (t) return t;
  const el = make('article', 'tile state-idle');
  el.dataset.id = p.id;
  el.tabIndex = -1; // a click on the tile gives it the keys of its prompt
  const head = make('div', 'head');
  const parts = {
    name: make('span', 'name'),
    address: make('span', 'address'),
    state: make('div', 'state'),
    serial: make('input', 'serial'),
    fixture: make('input', 'fixture'),
    step: make('div', 'step'),
    progress: make('div', 'progress'),
    message: make('div', 'message'),
    reason: make('div', 'reason'),
    details: make('details', 'details'),
    detail: make('div', 'detail'),
    probe: make('span', 'probe'),
    note: make('div', 'note'),
    prompt: make('section', 'prompt'),
    promptText: make('div', 'prompt-text'),
    promptLeft: make('div', 'prompt-left'),
    pass: make('button', 'answer pass', 'Pass'),
    fail: make('button', 'answer fail', 'Fail'),
    value: make('input', 'prompt-value'),
    valueError: make('div', 'prompt-error'),
    steps: make('ol', 'steps'),
    start: make('button', 'start', 'Start'),
    stop: make('button', 'stop', 'Stop'),
    json: make('a', 'report-json', 'JSON'),
    junit: make('a', 'report-junit', 'JUnit'),
  };
  head.append(parts.name, parts.probe, parts.address);
  const label = make('label', null, 'Serial');
  parts.serial.autocomplete = 'off';
  parts.serial.spellcheck = false;
  label.append(parts.serial);
  // The position's fixture address (the address file's at first), given to
  // its exec steps from the next start on.
  const fixtureLabel = make('label', 'fixture-label', 'Fixture');
  parts.fixture.placeholder = 'Fixture';
  parts.fixture.title = 'Fixture address, given to exec steps from the next start';
  parts.fixture.setAttribute('aria-label', 'Fixture address');
  parts.fixture.autocomplete = 'off';
  parts.fixture.spellcheck = false;
  parts.fixture.maxLength = 128;
  fixtureLabel.append(parts.fixture);
  parts.fixture.addEventListener('input', () => { t.fixtureDirty = true; });
  const actions = make('div', 'actions');
  actions.append(parts.start, parts.stop, parts.json, parts.junit);
  const answers = make('div', 'answers');
  answers.append(parts.pass, parts.fail);
  parts.value.autocomplete = 'off';
  parts.value.spellcheck = false;
  parts.value.maxLength = 256;
  parts.value.hidden = true;
  parts.valueError.hidden = true;
  parts.prompt.append(parts.promptText, parts.value, parts.valueError, answers, parts.promptLeft);
  parts.prompt.hidden = true;
  // Why it failed in the operator's words first; the sequence's line and paths behind a click.
  parts.details.append(make('summary', null, 'Details'), parts.detail);
  const settings = make('div', 'settings');
  settings.append(label, fixtureLabel);
  parts.fixtureLabel = fixtureLabel;
  el.append(head, parts.state, parts.note, parts.prompt, settings, parts.step,
    parts.progress, parts.reason, parts.details, parts.message, parts.steps, actions);
  t = { el, parts, data: null, shownAt: 0, dirty: false, steps: [], stepsRun: null, answering: null };
  tiles.set(p.id, t);
  $('tiles').append(el);
  // The step list takes what the tile has left: whole lines of it, again as the tile's size changes.
  new ResizeObserver(() => fitTile(t)).observe(el);

  // A new serial typed is another unit: the last one's verdict leaves the tile at once.
  parts.serial.addEventListener('input', () => {
    t.dirty = true;
    if (t.data && t.data.state !== 'running' && t.clearedFor !== shownKey(t.data)) {
      t.clearedFor = shownKey(t.data);
      t.steps = [];
      show(t.data, null, true);
    }
  });
  // A scanner types the code and Enter: the next tile's field is ready for the next phone.
  parts.serial.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const ids = [...tiles.keys()].sort((a, b) => a - b);
    const next = ids[ids.indexOf(p.id) + 1];
    if (next !== undefined) tiles.get(next).parts.serial.focus(); else $('start-all').focus();
  });
  parts.start.addEventListener('click', async () => {
    const by = await askOperator();
    if (!by) return;
    const body = { phone: p.id, operator: by };
    const serial = parts.serial.value.trim();
    if (serial) body.serial = serial;
    if (t.fixtureDirty) body.fixture = parts.fixture.value.trim();
    const r = await post('/api/start', body);
    if (r && r.started && r.started.length) t.dirty = t.fixtureDirty = false;
    loadStatus(); // the plan this start read, or why an edit of it was not taken
  });
  parts.stop.addEventListener('click', () => post('/api/stop', { phone: p.id }));
  parts.pass.addEventListener('click', () => answer(t, 'pass'));
  parts.fail.addEventListener('click', () => answer(t, 'fail'));
  // An ask's value: typed, or scanned (a scanner types it and Enter, fast).
  // Enter sends what the field holds then, once; the field waits until the
  // station has taken it or said why not.
  parts.value.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      answer(t, 'fail');
      return;
    }
    if (e.key !== 'Enter') return;
    e.preventDefault();
    if (e.repeat) return;
    const value = parts.value.value.trim();
    if (value) answerValue(t, value);
  });
  return t;
}

// The tile's answer to the prompt it shows; one at a time, and a prompt is
// answered once: the station refuses a second answer (another page's, say).
async function answer(t, verdict) {
  const prompt = t.data && t.data.prompt;
  if (!prompt || t.answering === prompt.id) return;
  t.answering = prompt.id;
  showPrompt(t);
  // Who judged it goes with the answer: the operator this page holds.
  const r = await post('/api/answer', { phone: t.data.id, prompt: prompt.id, verdict,
    ...(operatorId ? { operator: operatorId } : {}) });
  if (!r || r.error) {
    t.answering = null;
    showPrompt(t);
  }
}

// The value typed for an ask. A value the ask cannot take (not a number) is
// refused with why, and the field is the operator's again.
async function answerValue(t, value) {
  const prompt = t.data && t.data.prompt;
  if (!prompt || t.answering === prompt.id) return;
  t.answering = prompt.id;
  t.valueError = '';
  showPrompt(t);
  const r = await post('/api/answer', { phone: t.data.id, prompt: prompt.id, value,
    ...(operatorId ? { operator: operatorId } : {}) }, { quiet: true });
  if (!r || r.error) {
    t.answering = null;
    t.valueError = r && r.error ? r.error : 'not sent: type it again';
    showPrompt(t);
    if (t.data.prompt && t.data.prompt.id === prompt.id) {
      t.parts.value.focus();
      t.parts.value.select();
    }
  }
}

function showPrompt(t) {
  const { parts } = t;
  const prompt = t.data.prompt;
  parts.prompt.hidden = !prompt;
  t.el.classList.toggle('prompting', !!prompt);
  if (!prompt) return;
  parts.promptText.textContent = prompt.text;
  const asks = prompt.input === 'number' || prompt.input === 'text';
  // A new prompt starts with an empty field; the same one keeps what is typed.
  if (t.valueFor !== prompt.id) {
    t.valueFor = prompt.id;
    t.valueError = '';
    parts.value.value = '';
    parts.value.inputMode = prompt.input === 'number' ? 'decimal' : 'text';
    const focus = document.activeElement;
    if (asks && !(focus && focus.matches('input, textarea, select'))) {
      parts.value.hidden = false;
      parts.value.focus();
    }
  }
  parts.value.hidden = !asks;
  parts.pass.hidden = asks;
  parts.value.disabled = t.answering === prompt.id;
  parts.valueError.textContent = t.valueError || '';
  parts.valueError.hidden = !t.valueError;
  parts.pass.disabled = parts.fail.disabled = t.answering === prompt.id;
}

function limitsOf(step) {
  const rules = new Map();
  for (const l of step.limits || []) rules.set(l.field, (rules.get(l.field) || []).concat(l.rule));
  return rules;
}

// A step as it ended: its values beside their limits, why it failed, who answered.
function stepItem(s, i) {
  // A pass within a marginal band is marked (amber): what drifts before it fails.
  const marginal = new Set(s.marginal || []);
  const li = make('li', 'status-' + s.status.replace(/ /g, '-') + (marginal.size ? ' marginal' : ''));
  li.append(make('span', 'n', (i + 1) + '.'), ' ',
    make('span', 'verdict', marginal.size ? 'MARGINAL' : s.status.toUpperCase()), ' ',
    make('span', 'text', s.step));
  const rules = limitsOf(s);
  const units = s.units || {};
  const values = [];
  for (const [name, value] of Object.entries(s.fields || {})) {
    const limit = rules.get(name);
    values.push(name + '=' + value + (units[name] ? ' ' + units[name] : '') +
      (limit ? ' (limits ' + limit.join(', ') + ')' : '') + (marginal.has(name) ? ' marginal' : ''));
    rules.delete(name);
  }
  for (const [name, limit] of rules) values.push(name + ' (limits ' + limit.join(', ') + ')');
  if (values.length) li.append(make('div', 'values', values.join('  ')));
  if (s.answer) li.append(make('div', 'answered', 'answered by ' + s.answer.by));
  if (s.message) li.append(make('div', 'why', s.message));
  return li;
}

function showSteps(t) {
  const list = t.parts.steps;
  list.replaceChildren(...t.steps.map((s, i) => stepItem(s, i)));
  list.hidden = t.steps.length === 0;
  fitTile(t);
}

// What the tile has no room for gives way whole, never cut through a line:
// the details first, an ended run's count of steps next, then the step
// list's oldest lines. The list's box is a whole number of its lines high,
// scrolled to the step that just ended.
function fitTile(t) {
  const { el, parts } = t;
  const list = parts.steps;
  list.style.maxHeight = '';
  const running = t.data && t.data.state === 'running';
  for (const part of [parts.details, ...(running ? [] : [parts.progress])]) part.classList.remove('no-room');
  for (const part of [parts.details, ...(running ? [] : [parts.progress])]) {
    if (el.scrollHeight <= el.clientHeight) break;
    if (!part.hidden) part.classList.add('no-room');
  }
  if (list.hidden) return;
  const line = parseFloat(getComputedStyle(list).lineHeight);
  if (line > 0) list.style.maxHeight = Math.floor(list.clientHeight / line) * line + 'px';
  list.scrollTop = list.scrollHeight;
}

// The fixture field where a position can use it: a plan with exec steps, an
// address the position has, or one typed; else the serial has the line.
function showFixture(t) {
  const { parts } = t;
  const wanted = planExec || !!(t.data && t.data.fixture) || !!t.fixtureDirty ||
    parts.fixture.value !== '' || document.activeElement === parts.fixture;
  if (parts.fixtureLabel.hidden === !wanted) return;
  parts.fixtureLabel.hidden = !wanted;
  fitTile(t);
}

// What a tile shows of its last unit: a new run, state or message is news.
function shownKey(p) {
  return p.run + '|' + p.state + '|' + p.message;
}

// Shows a tile's picture; false when it is older than the one shown. The
// tiles as read (forced) are shown whatever the events did meanwhile: those
// that came while they were read are applied again after them.
function show(p, step, forced) {
  const t = tileFor(p);
  // An older picture than the one shown; an event's own picture once only (its step is added).
  if (!forced && t.data && (t.data.event > p.event || (!p.steps && t.data.event === p.event))) {
    return false;
  }
  t.data = p;
  if (p.steps) {
    t.steps = p.steps;
    t.stepsRun = p.run;
  } else if (t.stepsRun !== p.run) {
    t.steps = []; // a new run
    t.stepsRun = p.run;
  }
  // A step once: an event a second read of the tiles replays may have been shown live already.
  if (step && !t.steps.some((s) => s.ended_us === step.ended_us)) t.steps = t.steps.concat(step);
  t.shownAt = performance.now();
  const { el, parts } = t;
  // Cleared by a serial typed since: shown as idle until the tile has news of its own.
  const cleared = p.state !== 'running' && t.clearedFor === shownKey(p);
  const state = cleared ? 'idle' : p.state;
  el.className = 'tile state-' + state.replace(/ /g, '-');
  parts.name.textContent = p.name;
  // The position's fixture address, if any, is in its field: the head keeps one line.
  parts.address.textContent = p.address;
  parts.state.textContent = state;
  if (!t.dirty && document.activeElement !== parts.serial) parts.serial.value = p.serial;
  if (!t.fixtureDirty && document.activeElement !== parts.fixture) parts.fixture.value = p.fixture || '';
  showFixture(t);
  // Once its run has ended the serial field is the next unit's: the unit the result is for is named here.
  parts.step.textContent = p.state === 'running' ? p.step
    : (!cleared && p.run_serial ? 'Unit ' + p.run_serial : '');
  showReason(t, cleared ? null : p.reason, cleared ? '' : p.message);
  const running = p.state === 'running';
  const probe = !running && p.probe !== 'unknown' ? p.probe : '';
  parts.probe.textContent = probe;
  parts.probe.className = 'probe' + (probe ? ' probe-' + probe.replace(/ /g, '-') : '');
  parts.probe.hidden = !probe;
  parts.note.textContent = p.note;
  parts.note.hidden = !p.note;
  if (!p.prompt) t.answering = null;
  showPrompt(t);
  showSteps(t);
  parts.start.disabled = running;
  parts.stop.disabled = !running;
  for (const [a, file] of [[parts.json, 'report.json'], [parts.junit, 'junit.xml']]) {
    a.hidden = !p.run || running;
    if (p.run) {
      a.href = '/api/runs/' + encodeURIComponent(p.run) + '/' + file + reports;
      a.download = 'kolvane-' + p.run + (file === 'junit.xml' ? '.xml' : '.json');
    }
  }
  showTransfer(t);
  tick(t);
  fitTile(t); // what the tile shows around the list has changed
  return true;
}

// A failure as the operator reads it: the step, what was expected, what came.
// A refusal or a station fault is said in words already: its message alone.
function showReason(t, reason, message) {
  const { parts } = t;
  parts.reason.replaceChildren();
  parts.reason.hidden = !reason;
  parts.details.hidden = !reason || !message;
  parts.message.hidden = !!reason || !message;
  parts.message.textContent = reason ? '' : message;
  parts.detail.textContent = reason ? message : '';
  if (!reason) return;
  parts.reason.append(make('span', 'reason-step', reason.step));
  if (reason.expected) {
    parts.reason.append(make('span', 'reason-expected', 'Expected ' + reason.expected),
      make('span', 'reason-got', 'Got ' + reason.got));
  } else if (reason.why) {
    parts.reason.append(make('span', 'reason-why', reason.why));
  }
}

function tick(t) {
  const p = t.data;
  const elapsed = p.elapsed_ms + (p.state === 'running' ? performance.now() - t.shownAt : 0);
  t.parts.progress.textContent =
    p.done + ' of ' + p.total + ' steps' + (p.started_ms ? ' \u00b7 ' + clock(elapsed) : '');
  if (p.prompt) {
    const left = p.prompt.left_ms - (performance.now() - t.shownAt);
    const asks = p.prompt.input === 'number' || p.prompt.input === 'text';
    t.parts.promptLeft.textContent = (asks ? 'Type or scan, Enter' : 'Enter: pass \u00b7 Esc: fail') +
      ' \u00b7 fails in ' + clock(left);
  }
}

function bytes(n) {
  if (n < 1024) return n + ' B';
  const units = ['KiB', 'MiB', 'GiB'];
  let v = n / 1024, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; ++u; }
  return v.toFixed(u === 2 ? 2 : 1) + ' ' + units[u];
}

// A push or pull step's progress, as the station last told it (a few times a
// second once it has gone a second): a bar when its size is known, bytes, rate, time left.
function showTransfer(t) {
  let part = t.parts.transfer;
  if (!part) {
    part = t.parts.transfer = make('div', 'transfer');
    part.bar = make('progress');
    part.figures = make('span', 'transfer-figures');
    part.append(part.bar, part.figures);
    t.parts.progress.after(part);
  }
  const x = t.data.state === 'running' ? t.data.transfer : null;
  if (part.hidden !== !x) {
    part.hidden = !x;
    fitTile(t);
  }
  if (!x) return;
  part.bar.hidden = !x.total;
  if (x.total) {
    part.bar.max = x.total;
    part.bar.value = Math.min(x.done, x.total);
  }
  let text = bytes(x.done) + (x.total ? ' of ' + bytes(x.total) : '') + ' \u00b7 ' + bytes(x.rate) + '/s';
  if (x.left_s !== null && x.left_s !== undefined) text += ' \u00b7 ' + clock(x.left_s * 1000) + ' left';
  part.figures.textContent = text;
}

// A transfer event changes the tile's transfer and clock alone; false when it
// is not the next picture of the tile's run (show() then decides).
function showProgress(p) {
  const t = tiles.get(p.id);
  if (!t || !t.data || t.data.event >= p.event || t.data.run !== p.run) return false;
  t.data = p;
  t.shownAt = performance.now();
  showTransfer(t);
  tick(t);
  return true;
}

// Enter passes, Escape fails: the prompt of the tile that has the focus, or
// else the only prompt on the page. Keys typed in a field (a scanned serial
// ends with Enter) are the field's, and Enter on another button is that button's.
function onKey(e) {
  if ((e.key !== 'Enter' && e.key !== 'Escape') || e.repeat) return;
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  const focus = document.activeElement;
  if (focus && focus.matches('input, textarea, select')) return;
  if (e.key === 'Enter' && focus && focus.matches('button:not(.answer), a[href]')) return;
  const tileEl = focus && focus.closest('.tile');
  let t = tileEl ? tiles.get(Number(tileEl.dataset.id)) : null;
  if (!t || !t.data || !t.data.prompt) {
    const waiting = [...tiles.values()].filter((x) => x.data && x.data.prompt);
    if (waiting.length > 1) {
      notice('Several phones wait for an answer: click a tile, then Enter passes, Escape fails');
      return;
    }
    t = waiting[0];
  }
  if (!t) return;
  e.preventDefault();
  // An ask takes its value in its field: Enter goes there, Escape fails it.
  const asks = t.data.prompt.input === 'number' || t.data.prompt.input === 'text';
  if (asks && e.key === 'Enter') {
    t.parts.value.focus();
    return;
  }
  answer(t, e.key === 'Enter' ? 'pass' : 'fail');
}

function sameEpoch(e) {
  if (e === epoch) return;
  // The station restarted: its event numbers start again.
  epoch = e;
  for (const t of tiles.values()) t.data = t.data && Object.assign({}, t.data, { event: -1 });
}

// The events each read of the tiles in flight has seen come.
const reading = new Set();

async function refresh() {
  const came = [];
  reading.add(came);
  let data;
  try {
    const res = await fetch('/api/phones', { headers: auth() });
    if (res.status === 401) {
      askToken();
      if (token) notice('The station does not take this token');
      return false;
    }
    data = await res.json();
  } catch (e) {
    return false;
  } finally {
    reading.delete(came);
  }
  sameEpoch(data.epoch);
  showStatus(data);
  $('token-box').hidden = !data.token_required && !token;
  const was = new Map([...tiles].map(([id, t]) => [id, t.data ? t.data.state : null]));
  for (const p of data.phones) show(p, undefined, true);
  // The tiles come without their steps: each run's are read on their own.
  for (const p of data.phones) if (p.run) loadSteps(p.id, p.run);
  fit();
  for (const event of came) apply(event);
  // A run that ended while the page was not following (a reset, a lost link).
  for (const [id, t] of tiles)
    if (was.get(id) === 'running' && t.data && t.data.state !== 'running') ended(t.data);
  return true;
}

// A run's steps as the station has them, and after them those its events
// brought while they were read.
async function loadSteps(id, run) {
  let data;
  try {
    const res = await fetch('/api/runs/' + run, { headers: auth() });
    if (!res.ok) return;
    data = await res.json();
  } catch (e) {
    return;
  }
  const t = tiles.get(id);
  if (!t || t.stepsRun !== run) return; // the tile shows another run now
  const read = data.steps;
  const last = read.length ? read[read.length - 1].ended_us : undefined;
  t.steps = read.concat(last === undefined ? [] : t.steps.filter((s) => s.ended_us > last));
  showSteps(t);
}

// Applies an event to the tile it is about; false when the page has not yet
// read that tile (its first picture is the one read, with its steps).
function apply(event) {
  const t = tiles.get(event.phone.id);
  if (!t || !t.data) return false;
  let p = event.phone;
  if (event.step) {
    // A step's event carries only what the step changed: the rest is as shown.
    const { steps, ...shown } = t.data;
    p = Object.assign(shown, p);
  }
  if (!(event.transfer && showProgress(p))) show(p, event.step);
  return true;
}

// The header: the station, its plan (its hash short, whole on hover) and
// what waits to be delivered: reports for the MES, records for the store.
function showStatus(data) {
  $('station').textContent = data.station;
  const loaded = new Date(data.loaded_ms);
  $('sequence').textContent = data.sequence + ' \u00b7 ' + data.steps + ' steps \u00b7 plan ' +
    data.plan_hash.slice(0, 12) + ' \u00b7 loaded ' + loaded.toLocaleTimeString();
  $('sequence').title = 'plan hash ' + data.plan_hash + '\nloaded ' + loaded.toLocaleString();
  // An edit of the sequence that no longer reads: the plan before it runs, and why.
  if (planExec !== !!data.exec_steps) {
    planExec = !!data.exec_steps;
    for (const t of tiles.values()) showFixture(t);
  }
  const planNotice = $('plan-notice');
  planNotice.textContent = data.plan_error ? 'The sequence as edited is not used: ' + data.plan_error : '';
  planNotice.hidden = !data.plan_error;
  const w = data.waiting;
  if (!w) return; // /api/status has them
  const mes = $('waiting-mes');
  mes.hidden = w.mes === null || w.mes === undefined;
  mes.textContent = 'MES: ' + w.mes + ' waiting';
  mes.classList.toggle('behind', w.mes > 0);
  const store = $('waiting-store');
  store.textContent = 'Store: ' + w.store + ' waiting';
  store.classList.toggle('behind', w.store > 0);
}

async function loadStatus() {
  try {
    const res = await fetch('/api/status', { headers: auth() });
    if (res.ok) showStatus(await res.json());
  } catch (e) {
    // The link's badge says the station is away.
  }
}

// Every tile on the screen at once: up to four in a row, eight in two, the
// big type for four or fewer unless the operator turned it off.
function fit() {
  const n = Math.max(1, tiles.size);
  const cols = n <= 4 ? n : Math.min(4, Math.ceil(n / 2));
  const rows = Math.ceil(n / cols);
  const grid = $('tiles');
  grid.style.setProperty('--cols', cols);
  grid.style.setProperty('--rows', rows);
  const big = n <= 4 && localStorage.getItem('kolvane-big') !== 'off';
  document.body.classList.toggle('big', big);
  document.body.classList.toggle('many', n > 8);
  $('big').setAttribute('aria-pressed', String(big));
  $('big').disabled = n > 4;
}

let runsAsked = 0;

// Runs that ended on a tile while the history did not yet show them ended: a
// busy or unreachable store takes a run after its end, and the history asks
// again until it has it (for two minutes at most; a filter may hide it).
const awaited = new Map(); // run id -> when its end was seen
const awaitAtMost = 120 * 1000;
let awaitTimer = null;
let awaitDelay = 1000;

function ended(p) {
  loadStatus();
  if (p.run) awaited.set(p.run, Date.now());
  awaitDelay = 1000;
  loadRuns();
  loadYield();
}

function askAgain(shown) {
  let found = false;
  for (const r of shown) {
    if (awaited.has(r.id) && r.outcome !== 'incomplete') {
      awaited.delete(r.id);
      found = true;
    }
  }
  const now = Date.now();
  for (const [id, seen] of awaited) if (now - seen > awaitAtMost) awaited.delete(id);
  if (found) loadYield();
  clearTimeout(awaitTimer);
  awaitTimer = null;
  if (!awaited.size) return;
  awaitTimer = setTimeout(loadRuns, awaitDelay);
  awaitDelay = Math.min(2 * awaitDelay, 5000);
}

async function loadRuns() {
  const serial = $('filter').value.trim();
  const mine = ++runsAsked;
  let data;
  try {
    const res = await fetch('/api/runs?limit=50' + (serial ? '&serial=' + encodeURIComponent(serial) : ''),
      { headers: auth() });
    if (res.status === 401) { askToken(); return; }
    data = await res.json();
    if (!res.ok) {
      notice(data.error || 'The results store does not answer');
      data = null;
    }
  } catch (e) {
    data = null;
  }
  // Answers can overtake each other: only the latest question's is shown.
  if (mine !== runsAsked) return;
  askAgain(data ? data.runs : []);
  if (!data) return;
  const body = $('runs');
  body.replaceChildren();
  for (const r of data.runs) {
    const row = make('tr');
    row.dataset.run = r.id;
    const report = make('td');
    const json = make('a', null, 'JSON');
    json.href = '/api/runs/' + r.id + '/report.json' + reports;
    const junit = make('a', null, 'JUnit');
    junit.href = '/api/runs/' + r.id + '/junit.xml' + reports;
    report.append(json, ' ', junit);
    row.append(
      make('td', null, new Date(r.started_ms).toLocaleString()),
      make('td', 'serial', r.serial),
      make('td', 'station', r.station),
      make('td', null, r.phone),
      make('td', 'outcome outcome-' + r.outcome.replace(/ /g, '-'), r.outcome),
      make('td', null, r.sequence),
      report);
    body.append(row);
  }
}

function link(up) {
  const l = $('link');
  l.textContent = up ? 'live' : 'reconnecting';
  l.className = 'link ' + (up ? 'up' : 'down');
}

async function connect() {
  // A stream's ticket is used once: the browser's own retry is refused, and so
  // comes here again for a new one.
  source = new EventSource('/api/events' + await ticket('events'));
  source.onopen = () => { link(true); refresh(); loadRuns(); loadYield(); loadStatus(); };
  source.onmessage = (e) => {
    const event = JSON.parse(e.data);
    sameEpoch(e.lastEventId.split('-')[0]);
    for (const came of reading) came.push(event);
    const before = tiles.get(event.phone.id);
    const was = before && before.data ? before.data.state : null;
    if (apply(event) && was === 'running' && event.phone.state !== 'running')
      ended(tiles.get(event.phone.id).data);
  };
  source.addEventListener('reset', refresh);
  source.onerror = () => {
    link(false);
    // The browser tries again by itself unless it gave up; then so do we, after a moment.
    if (source.readyState === EventSource.CLOSED) {
      source.close();
      connect.timer = setTimeout(connect, 1000);
    }
  };
}

document.addEventListener('DOMContentLoaded', () => {
  $('token').value = token;
  $('token').addEventListener('change', async () => {
    token = $('token').value;
    sessionStorage.setItem('kolvane-token', token);
    // A panel that refused the page's reads lets it in now.
    if (await refresh()) {
      await renewReports();
      loadRuns();
      if (source && source.readyState === EventSource.CLOSED) {
        clearTimeout(connect.timer);
        connect();
      }
    }
  });
  $('start-all').addEventListener('click', async () => {
    const by = await askOperator();
    if (!by) return;
    const serials = {}, fixtures = {};
    for (const [id, t] of tiles) {
      const s = t.parts.serial.value.trim();
      if (s) serials[id] = s;
      if (t.fixtureDirty) fixtures[id] = t.parts.fixture.value.trim();
    }
    const r = await post('/api/start', { all: true, serials, fixtures, operator: by });
    loadStatus();
    if (r && r.started) for (const id of r.started) tiles.get(id).dirty = tiles.get(id).fixtureDirty = false;
    // Each tile not started, named with why (no serial, one running elsewhere, ...).
    if (r && r.refused && r.refused.length) notice(r.refused.map((x) => x.why).join('\n'));
  });
  $('operator-ask').addEventListener('submit', (e) => {
    e.preventDefault();
    const by = $('operator-id').value.trim();
    if (!by) return;
    setOperator(by);
  });
  $('operator').addEventListener('click', () => {
    setOperator(null);
    askOperator();
  });
  $('stop-all').addEventListener('click', () => post('/api/stop', { all: true }));
  $('yield-this').addEventListener('click', () => yieldScope(false));
  $('yield-all').addEventListener('click', () => yieldScope(true));
  $('big').addEventListener('click', () => {
    localStorage.setItem('kolvane-big', document.body.classList.contains('big') ? 'off' : 'on');
    fit();
  });
  setInterval(loadStatus, 2000);
  let filterTimer = null;
  $('filter').addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(loadRuns, 250);
  });
  document.addEventListener('keydown', onKey);
  setInterval(() => { for (const t of tiles.values()) if (t.data && t.data.state === 'running') tick(t); }, 500);
  setInterval(loadYield, 5 * 60 * 1000); // a new hour starts its bar
  setInterval(renewReports, 4 * 60 * 1000);
  refresh().then(renewReports).then(connect);
});

// The Yield view: drawn here as SVG, from the station's own figures.
const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

// One bar an hour: the share of its units that passed their first run.
function drawHours(el, hours) {
  const W = 480, H = 210, left = 36, right = 6, top = 18, bottom = 34;
  const plotH = H - top - bottom;
  el.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  const parts = [];
  for (const pct of [0, 50, 100]) {
    const y = top + plotH * (1 - pct / 100);
    parts.push(svg('line', { class: 'axis', x1: left, x2: W - right, y1: y, y2: y }),
      svg('text', { class: 'label', x: left - 4, y: y + 4, 'text-anchor': 'end' }, pct + '%'));
  }
  if (!hours.length) {
    parts.push(svg('text', { class: 'empty', x: W / 2, y: top + plotH / 2, 'text-anchor': 'middle' },
      'No units tested in these hours'));
  }
  const slot = (W - left - right) / Math.max(hours.length, 1);
  const width = Math.min(44, slot * 0.7);
  hours.forEach((h, i) => {
    const share = h.units ? h.first_pass / h.units : 0;
    const height = plotH * share;
    const x = left + slot * i + (slot - width) / 2;
    const mid = x + width / 2;
    const bar = svg('rect', {
      class: 'bar' + (share < 0.9 ? ' low' : ''), x, y: top + plotH - height, width, height,
      'data-hour': h.hour, 'data-units': h.units, 'data-first-pass': h.first_pass,
    });
    bar.append(svg('title', {}, h.hour + ':00 UTC: ' + h.first_pass + ' of ' + h.units +
      ' units passed their first run'));
    parts.push(bar,
      svg('text', { class: 'value', x: mid, y: top + plotH - height - 4, 'text-anchor': 'middle' },
        Math.round(share * 100) + '%'),
      svg('text', { class: 'label', x: mid, y: H - bottom + 14, 'text-anchor': 'middle' },
        h.hour.slice(11) + 'h'),
      svg('text', { class: 'label', x: mid, y: H - bottom + 28, 'text-anchor': 'middle' },
        h.first_pass + '/' + h.units));
  });
  el.replaceChildren(...parts);
}

// The failing steps, most failed first, each bar as long as its count.
function drawPareto(el, failures) {
  const rows = failures.slice(0, 12);
  const W = 480, rowH = 24, pad = 6, labelW = 200, countW = 36;
  const H = pad * 2 + Math.max(rows.length, 1) * rowH;
  el.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  const parts = [];
  if (!rows.length) {
    parts.push(svg('text', { class: 'empty', x: W / 2, y: H / 2 + 4, 'text-anchor': 'middle' },
      'No step failed in these hours'));
  }
  const most = Math.max(1, ...rows.map((f) => f.count));
  rows.forEach((f, i) => {
    const y = pad + i * rowH;
    const width = (W - labelW - countW) * f.count / most;
    const name = f.step.length > 32 ? f.step.slice(0, 31) + '\u2026' : f.step;
    const bar = svg('rect', {
      class: 'pareto', x: labelW, y: y + 3, width, height: rowH - 6,
      'data-step': f.step, 'data-count': f.count,
    });
    bar.append(svg('title', {}, f.step + ': failed ' + f.count + ' times' +
      (f.fields || []).map((v) => '; ' + failedField(v)).join('')));
    parts.push(svg('text', { class: 'label', x: labelW - 6, y: y + rowH / 2 + 4, 'text-anchor': 'end' }, name),
      bar,
      svg('text', { class: 'value', x: labelW + width + 4, y: y + rowH / 2 + 4 }, String(f.count)));
  });
  el.replaceChildren(...parts);
}

// A failing step's field: a number's range, a text's most common value.
function failedField(v) {
  const unit = v.unit ? ' ' + v.unit : '';
  if (v.min !== undefined)
    return v.field + ' ' + v.min + unit + ' to ' + v.max + unit + ', median ' + v.median + unit;
  return v.field + ' most often ' + v.common_value + unit;
}

let yieldAsked = 0;
let yieldAgain = null;
let yieldAll = false; // this station's figures unless the switch says all

function yieldScope(all) {
  yieldAll = all;
  $('yield-this').setAttribute('aria-pressed', String(!all));
  $('yield-all').setAttribute('aria-pressed', String(all));
  loadYield();
}

async function loadYield() {
  const mine = ++yieldAsked;
  const status = $('yield-status');
  let data;
  try {
    const res = await fetch('/api/yield' + (yieldAll ? '?stations=all' : ''), { headers: auth() });
    if (res.status === 401) { askToken(); return; }
    data = await res.json();
    if (!res.ok) {
      if (mine === yieldAsked) status.textContent = data.error || 'The results store does not answer';
      return;
    }
  } catch (e) {
    return;
  }
  if (mine !== yieldAsked) return;
  // Figures that miss a run ended here are asked again until they hold it.
  clearTimeout(yieldAgain);
  if (data.incomplete) yieldAgain = setTimeout(loadYield, 1000);
  const hours = data.hours.slice().sort((a, b) => (a.hour < b.hour ? -1 : a.hour > b.hour ? 1 : 0));
  status.textContent = (data.station === null ? 'All stations' : 'Station ' + data.station) +
    ': units tested since ' + new Date(data.since_ms).toLocaleString() +
    (data.incomplete ? ', counting the runs that just ended' : ', updated as runs end');
  drawHours($('yield-hours'), hours);
  drawPareto($('yield-pareto'), data.failures);
}
