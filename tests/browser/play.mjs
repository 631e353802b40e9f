// Plays the server's outputs in hls.js, Shaka and dash.js inside Debian's
// chromium (headless, driven by playwright-core; no browser download).
//
//   node play.mjs CASES.json
//
// CASES.json: {"cases": [{"name", "player": "hls" | "shaka" | "dash", "url",
// "seconds" (of playback per join), "joins" (default 1), "lowLatency",
// "keys" ({key id hex: key hex}, served by the key service stand-in),
// "timeout" (seconds per join, default 30)}], "parallel" (pages at once,
// default 2)}. The page and the player scripts are served here on a
// loopback port; so is the key service stand-in the ClearKey cases take
// their keys from. Prints one line
// "RESULT <json>" per join, then "N passed, N failed" (a join passes when
// it played its seconds with no player error and no stall after start).
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const modules = path.join(here, 'node_modules');
const files = {
  '/player.html': [path.join(here, 'player.html'), 'text/html'],
  '/lib/hls.js': [path.join(modules, 'hls.js/dist/hls.min.js'), 'text/javascript'],
  '/lib/shaka.js': [path.join(modules, 'shaka-player/dist/shaka-player.compiled.js'), 'text/javascript'],
  '/lib/dash.js': [path.join(modules, 'dashjs/dist/modern/umd/dash.all.min.js'), 'text/javascript'],
};

// The key service stand-in: the keys of the case named in the path
// (/keys/<case index>), key id to key, as Shaka's ClearKey set-up takes them.
function keys(index) {
  return JSON.stringify((plan.cases[index] || {}).keys || {});
}

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  if (url.pathname.startsWith('/keys/')) {
    response.writeHead(200, {'Content-Type': 'application/json'});
    response.end(keys(Number(url.pathname.slice(6))));
    return;
  }
  const file = files[url.pathname];
  if (!file) {
    response.writeHead(404);
    response.end();
    return;
  }
  response.writeHead(200, {'Content-Type': file[1]});
  fs.createReadStream(file[0]).pipe(response);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = 'http://127.0.0.1:' + server.address().port;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-chromium-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--ignore-certificate-errors', '--mute-audio',
              '--autoplay-policy=no-user-gesture-required'];
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.TARVEX_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args,
  ignoreDefaultArgs: ['--mute-audio'],
  chromiumSandbox: process.getuid && process.getuid() !== 0,
  ignoreHTTPSErrors: true,
  timeout: 60000,
});

let passed = 0;
let failed = 0;
const queue = [];
plan.cases.forEach((c, index) => {
  for (let join = 0; join < (c.joins || 1); ++join) queue.push({c, index, join});
});

async function worker() {
  const page = await context.newPage();
  page.on('console', (message) => {
    if (process.env.TARVEX_PLAYER_CONSOLE) console.error('[page] ' + message.text());
  });
  page.on('response', (response) => {
    if (process.env.TARVEX_PLAYER_CONSOLE && response.status() >= 400) {
      console.error('[http] ' + response.status() + ' ' + response.url());
    }
  });
  await page.goto(origin + '/player.html');
  while (queue.length > 0) {
    const {c, index, join} = queue.shift();
    const request = {player: c.player, url: c.url, seconds: c.seconds || 6, lowLatency: !!c.lowLatency,
                     timeout: c.timeout || 30, debug: !!process.env.TARVEX_PLAYER_CONSOLE,
                     keys: c.keys ? origin + '/keys/' + index : null};
    let report;
    try {
      report = await page.evaluate((s) => window.playJoin(s), request);
    } catch (e) {
      report = {errors: ['driver: ' + e.message], warnings: [], stalls: 0, played: 0, latency: null};
    }
    const ok = report.errors.length === 0 && report.stalls === 0 && report.played >= (c.seconds || 6) * 0.9;
    if (ok) ++passed;
    else ++failed;
    console.log('RESULT ' + JSON.stringify({name: c.name, player: c.player, join, ok, ...report}));
    // Joins land on different parts of the stream.
    if (c.joins > 1) await new Promise((resolve) => setTimeout(resolve, 100 + Math.floor(Math.random() * 600)));
  }
  await page.close();
}

try {
  await Promise.all(Array.from({length: plan.parallel || 2}, () => worker()));
} finally {
  await context.close();
  server.close();
  fs.rmSync(profile, {recursive: true, force: true});
}
console.log(passed + ' passed, ' + failed + ' failed');
process.exit(failed === 0 ? 0 : 1);
