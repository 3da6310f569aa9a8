// Summarises bench/startup's runs: the median start-up timeline of each program (ms after
// exec, first occurrence of each point per run), the spread of exec → shown and the ratio.
// Usage: node startup_summary.js RUNS_DIR   (files desktop-N and bare-N, "point ns" lines)
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const order = ['exec', 'main', 'gtk-init', 'registered', 'window-created', 'web-process-launch',
  'loading-page-started', 'loading-page-committed', 'loading-page-finished', 'loading-page-painted',
  'profile-seeded', 'runtime-spawned', 'announce-read', 'navigation-requested', 'backend-page-started',
  'backend-page-committed', 'shown'];

function timelines(dir, program) {
  return fs.readdirSync(dir).filter((name) => name.startsWith(`${program}-`)).map((name) => {
    const points = new Map();
    for (const line of fs.readFileSync(path.join(dir, name), 'utf8').split('\n')) {
      const [point, ns] = line.split(' ');
      if (point && ns && !points.has(point)) points.set(point, BigInt(ns));
    }
    const exec = points.get('exec');
    return new Map([...points].map(([point, ns]) => [point, Number(ns - exec) / 1e6]));
  });
}

function quantile(sorted, q) {
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  return sorted[low] + (sorted[Math.ceil(at)] - sorted[low]) * (at - low);
}

function median(values) {
  return values.length ? quantile([...values].sort((a, b) => a - b), 0.5) : undefined;
}

const dir = process.argv[2];
const runs = { desktop: timelines(dir, 'desktop'), bare: timelines(dir, 'bare') };
const seen = new Set([...runs.desktop, ...runs.bare].flatMap((run) => [...run.keys()]));
const points = [...order.filter((point) => seen.has(point)), ...[...seen].filter((point) => !order.includes(point))];
// The median over the runs that reached the point, with their count when some did not.
function cell(program, point) {
  const values = runs[program].filter((run) => run.has(point)).map((run) => run.get(point));
  if (!values.length) return '-'.padStart(19);
  const count = values.length < runs[program].length ? ` (${values.length})` : '';
  return `${median(values).toFixed(1)}${count}`.padStart(19);
}

console.log(`start-up timeline, ms after exec, median per point over ${runs.desktop.length} runs each`);
console.log('(a count in brackets: the runs that reached the point, where not all did):');
console.log(`  ${'point'.padEnd(24)}${'tsy-desktop'.padStart(19)}${'bare window'.padStart(19)}`);
for (const point of points) console.log(`  ${point.padEnd(24)}${cell('desktop', point)}${cell('bare', point)}`);

console.log('exec to backend page shown (ms):      median      min      p25      p75      max');
const medians = {};
for (const [program, label] of [['desktop', 'tsy-desktop (with runtime)'], ['bare', 'bare WebKitGTK window']]) {
  const sorted = runs[program].map((run) => run.get('shown')).sort((a, b) => a - b);
  medians[program] = quantile(sorted, 0.5);
  const columns = [0.5, 0, 0.25, 0.75, 1].map((q) => quantile(sorted, q).toFixed(1).padStart(9));
  console.log(`  ${label.padEnd(33)}${columns.join('')}`);
}
console.log(`  ratio of the medians             ${(medians.desktop / medians.bare).toFixed(3)}`);
