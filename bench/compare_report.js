// The report of bench/run_compare.sh: medians per client and page from the run records in
// DIR (LABEL.out, LABEL.usage and, with perf, LABEL.perf: one line per run each).
//
//   node bench/compare_report.js DIR USE_PERF CLIENT...
const fs = require('fs');
const [dir, usePerf, ...clients] = process.argv.slice(2);
const read = (f) => (fs.existsSync(`${dir}/${f}`) ? fs.readFileSync(`${dir}/${f}`, 'utf8').trim() : '');
const lines = (f) => read(f).split('\n').filter(Boolean).map(JSON.parse);
const median = (xs) => { const s = xs.filter(Number.isFinite).sort((a, b) => a - b); const m = s.length >> 1;
  return !s.length ? NaN : s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const r = {};
// One entry per run (the three files hold one line per run); a run counts only when the
// client reported success and exited 0. Failed runs are left out of every median and
// counted.
const get = (l) => {
  if (r[l]) return r[l];
  const out = lines(`${l}.out`), use = lines(`${l}.usage`);
  const perf = read(`${l}.perf`).split('\n').filter(Boolean).map(Number);
  const runs = use.map((u, i) => ({ o: out[i] || { ok: false, error: 'no result' }, u,
    cpu: usePerf === '1' ? perf[i] : u.cpu_ms }));
  const bad = runs.filter((x) => !x.o.ok || x.u.exit !== 0);
  if (bad.length) {
    const why = bad.map((x) => x.o.error || `exit ${x.u.exit}`).join(' | ');
    console.log(`${l}: ${bad.length} of ${runs.length} runs failed (left out of the medians): ${why}`);
  }
  return (r[l] = { n: runs.length, failed: bad.length, good: runs.filter((x) => !bad.includes(x)) });
};
const stat = (l) => { const x = get(l); const g = x.good; return {
  n: x.n,
  failed: x.failed,
  wall_ms: median(g.map((y) => y.u.wall_ms)),
  cpu_ms: median(g.map((y) => y.cpu)),
  rss_mb: median(g.map((y) => y.u.max_rss_kb / 1024)),
  t_capture: median(g.map((y) => y.o.t_capture)),
  t_connect: median(g.map((y) => y.o.t_connect)),
  t_disconnect: median(g.map((y) => y.o.t_disconnect ?? y.o.t_close)),
  events: median(g.map((y) => y.o.n_request_events || 0)),
}; };
const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
const names = { ours: 'ours', floor: 'floor', floorc: 'floor, talk', pw: 'playwright', before: 'before' };
const row = (name, xs) => console.log(`${name.padEnd(32)} ${xs.map((x) => x.padStart(11)).join(' ')}`);
const head = () => row('', clients.map((c) => names[c]));
console.log(`CPU by ${usePerf === '1' ? 'perf task-clock' : 'wait4 user+sys'}; medians`);
for (const p of ['plain', 'busy', 'early0', 'early']) {
  console.log(`\n== ${p} page (${stat(`ours_${p}`).n} runs)`); head();
  const s = clients.map((c) => stat(`${c}_${p}`));
  row('failed runs (left out)', s.map((x) => String(x.failed)));
  row('wall ms', s.map((x) => f(x.wall_ms)));
  row('cpu ms', s.map((x) => f(x.cpu_ms, 2)));
  row('peak RSS MB', s.map((x) => f(x.rss_mb)));
  row('t_capture ms', s.map((x) => f(x.t_capture)));
  row('request events', s.map((x) => f(x.events, 0)));
}
const per = (c, stress, base) => {
  const a = stat(`${c}_${stress}`), b = stat(`${c}_${base}`);
  return ((a.cpu_ms - b.cpu_ms) * 1000) / (a.events - b.events);
};
console.log('\n== CPU us per request event (stress page minus its plain twin)'); head();
const perBusy = clients.map((c) => per(c, 'busy', 'plain'));
const perEarly = clients.map((c) => per(c, 'early', 'early0'));
const fi = clients.indexOf('floor');
row('busy (in the wait loop)', perBusy.map((x) => f(x, 2)));
row('early (during goto_)', perEarly.map((x) => f(x, 2)));
row('busy: ratio to the floor', perBusy.map((x) => f(x / perBusy[fi], 2)));
row('early: ratio to the floor', perEarly.map((x) => f(x / perEarly[fi], 2)));
// Connect: every client's bare runs, each after the browser settled (the floor's bare run
// only connects and closes the socket). Disconnect: bare runs, except the floor's, which is
// the socket's close after closing its tab in its full session (plain page).
console.log('\n== connect (bare runs, after a settle), disconnect (bare; the floor: its full session)'); head();
const bare = (tabs) => clients.map((c) => stat(`${c}_bare${tabs}`));
const off = (tabs) => clients.map((c) => stat(c === 'floor' ? (tabs === 50 ? 'floor_plain50' : 'floor_plain') : `${c}_bare${tabs}`));
const b1 = bare(1), b50 = bare(50), d1 = off(1), d50 = off(50);
row('failed runs (left out), 1 / 50 tabs', b1.map((x, i) => `${x.failed} / ${b50[i].failed}`));
row('t_connect ms, 1 tab', b1.map((x) => f(x.t_connect, 2)));
row('t_connect ms, 50 tabs', b50.map((x) => f(x.t_connect, 2)));
row('t_disconnect ms, 1 tab', d1.map((x) => f(x.t_disconnect, 2)));
row('t_disconnect ms, 50 tabs', d50.map((x) => f(x.t_disconnect, 2)));
row('disconnect: 50 tabs / 1 tab', d1.map((x, i) => f(d50[i].t_disconnect / x.t_disconnect, 2)));
row('bare wall ms, 1 tab', b1.map((x) => f(x.wall_ms)));
row('bare cpu ms, 1 tab', b1.map((x) => f(x.cpu_ms, 2)));
const p1 = clients.map((c) => stat(`${c}_plain`)), p50 = clients.map((c) => stat(`${c}_plain50`));
row('full: t_disconnect ms, 1 tab', p1.map((x) => f(x.t_disconnect, 2)));
row('full: t_disconnect ms, 50 tabs', p50.map((x) => f(x.t_disconnect, 2)));
// The connect's and the disconnect's figures over client `base`'s; `disconnects`: [row, runs].
const ratios = (title, base, disconnects) => {
  console.log(`\n== ${title}`); head();
  const to = (xs, pick) => xs.map((x) => f(pick(x) / pick(xs[base]), 2));
  row('t_connect, 1 tab', to(b1, (x) => x.t_connect));
  row('t_connect, 50 tabs', to(b50, (x) => x.t_connect));
  for (const [name, xs] of disconnects) row(name, to(xs, (x) => x.t_disconnect));
};
// Each figure over the floor's, and the peak RSS over the floor's allowance (2x + 1 MB).
if (fi >= 0) {
  ratios('ratios to the floor (connect: bare vs the floor\'s bare; disconnect: vs the floor\'s full session)', fi, [
    ['t_disconnect bare, 1 tab', d1], ['t_disconnect bare, 50 tabs', d50],
    ['t_disconnect full, 1 tab', p1], ['t_disconnect full, 50 tabs', p50]]);
  for (const p of ['plain', 'busy']) {
    const s = clients.map((c) => stat(`${c}_${p}`));
    row(`peak RSS / (2 floor + 1 MB), ${p}`, s.map((x) => f(x.rss_mb / (2 * s[fi].rss_mb + 1), 2)));
  }
}
// Against the floor that holds the client's conversation: the same commands at the connect
// (every open tab set up) and at the disconnect (one round trip that stops holding new
// targets), so what is left is the client's own cost. Disconnect: bare runs, and after closing
// a tab (the plain page's session), each from the tab's close reply to the socket's close.
const ci = clients.indexOf('floorc');
if (ci >= 0) {
  ratios('ratios to the floor that holds the same conversation (connect, disconnect)', ci, [
    ['t_disconnect bare, 1 tab', b1], ['t_disconnect bare, 50 tabs', b50],
    ['t_disconnect after a tab, 1 tab', p1], ['t_disconnect after a tab, 50 tabs', p50]]);
}
