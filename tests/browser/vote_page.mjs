// Plays a visitor: the system's Chromium, headless and with a fresh profile, loads the vote
// page, saves a screenshot, checks that the page shows two fruits (two names and two pictures
// that really paint something), presses a vote button and prints the choice it sent.
//
// Settings come from the environment: PB_URL (the page), PB_FRUITS (the fruits file, for the
// names), PB_SCREENSHOT (where the PNG goes), PB_CHROMIUM (the browser; else `chromium` on PATH).
// Exit status 0 and a last line "voted: NAME" on success; anything else is a failure.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const fail = (why) => {
  console.error(`vote_page: ${why}`);
  process.exitCode = 1;
  throw new Error(why);
};

function onPath(program) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const candidate = path.join(dir || '.', program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {}
  }
  return '';
}

// The fruit names of the fruits file; its keys match whatever their letter case.
function fruitNames(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8')).map((fruit) => {
    const key = Object.keys(fruit).find((k) => k.toLowerCase() === 'name');
    return String(fruit[key]);
  });
}

// Names that stand in `text` as whole words, so that "apple" is not found in "pineapple". The
// text is what the page shows, after styling, so letter case is not compared.
function namesIn(shownText, names) {
  const word = /[\p{L}\p{N}_-]/u;
  const text = shownText.toLowerCase();
  return names.filter((fullName) => {
    const name = fullName.toLowerCase();
    for (let at = text.indexOf(name); at >= 0; at = text.indexOf(name, at + 1)) {
      const before = at > 0 && word.test(text[at - 1]);
      const after = at + name.length < text.length && word.test(text[at + name.length]);
      if (name && !before && !after) return true;
    }
    return false;
  });
}

// Decodes the 8-bit, non-interlaced RGB or RGBA PNG that the browser's screenshot gives.
function decodePng(buf) {
  let pos = 8;
  let width = 0, height = 0, channels = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      const depth = data[8], colour = data[9], interlace = data[12];
      if (depth !== 8 || interlace !== 0 || (colour !== 2 && colour !== 6))
        fail(`unexpected screenshot format (depth ${depth}, colour ${colour})`);
      channels = colour === 6 ? 4 : 3;
    } else if (type === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? px[y * stride + x - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? px[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + x] = v & 0xff;
    }
  }
  return { width, height, channels, px };
}

// The share of the pixels in `rect` that differ clearly from the page background.
function paintedShare(png, rect, background) {
  const x0 = Math.max(0, Math.floor(rect.x)), y0 = Math.max(0, Math.floor(rect.y));
  const x1 = Math.min(png.width, Math.ceil(rect.x + rect.width));
  const y1 = Math.min(png.height, Math.ceil(rect.y + rect.height));
  let painted = 0, all = 0;
  for (let y = y0; y < y1; y++)
    for (let x = x0; x < x1; x++) {
      const i = (y * png.width + x) * png.channels;
      all++;
      if ([0, 1, 2].some((k) => Math.abs(png.px[i + k] - background[k]) > 24)) painted++;
    }
  return all ? painted / all : 0;
}

const url = process.env.PB_URL ?? fail('PB_URL is not set');
const names = fruitNames(process.env.PB_FRUITS ?? fail('PB_FRUITS is not set'));
const shotPath = process.env.PB_SCREENSHOT ?? path.join(os.tmpdir(), 'vote-page.png');
const executablePath = process.env.PB_CHROMIUM || onPath('chromium') || fail('no chromium on PATH');

const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// The browser's own sandbox refuses to start as root; only then is it switched off.
if (process.getuid?.() === 0) flags.push('--no-sandbox');

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pairbooth-browser-'));
const watchdog = setTimeout(() => {
  console.error('vote_page: timed out');
  process.exit(2);
}, 60000);
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath, headless: true, args: flags,
    viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1, timeout: 30000,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(15000);

  const response = await page.goto(url, { waitUntil: 'load' });
  if (response?.status() !== 200) fail(`page answered ${response?.status()}`);
  const shot = await page.screenshot({ path: shotPath, fullPage: true });
  console.log(`screenshot: ${shotPath}`);

  const shown = namesIn(await page.innerText('body'), names);
  console.log(`shown: ${shown.join(', ')}`);
  if (shown.length !== 2) fail(`the page shows ${shown.length} fruit names, not 2`);

  // Every visible picture: images that loaded, and outermost inline drawings.
  const found = await page.evaluate(() => {
    const seen = [];
    for (const el of document.querySelectorAll('img, svg')) {
      if (el.tagName.toLowerCase() === 'svg' && el.parentElement?.closest('svg')) continue;
      const style = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      if (style.visibility === 'hidden' || style.display === 'none' || r.width < 8 || r.height < 8)
        continue;
      if (el.tagName.toLowerCase() === 'img' && !(el.complete && el.naturalWidth > 0)) continue;
      seen.push({ tag: el.tagName.toLowerCase(), x: r.x + scrollX, y: r.y + scrollY,
        width: r.width, height: r.height });
    }
    const colour = (el) => getComputedStyle(el).backgroundColor;
    const bg = [colour(document.body), colour(document.documentElement)]
      .find((c) => c && c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') ?? 'rgb(255, 255, 255)';
    return { pictures: seen, background: bg.match(/\d+/g).slice(0, 3).map(Number) };
  });
  const png = decodePng(shot);
  const painted = found.pictures.filter((p) => paintedShare(png, p, found.background) >= 0.02);
  console.log(`pictures: ${found.pictures.length} visible, ${painted.length} painted`);
  if (painted.length < 2) fail('fewer than two pictures paint anything');

  const buttons = page.locator(
    'button:visible, input[type=submit]:visible, input[type=image]:visible');
  if ((await buttons.count()) < 1) fail('no vote button');
  const sent = page.waitForRequest((r) => r.isNavigationRequest() && r.frame() === page.mainFrame());
  await buttons.first().click();
  const request = await sent;
  const body = request.method() === 'POST' ? new URLSearchParams(request.postData() ?? '') : null;
  const voted = body?.get('contestant') ?? new URL(request.url()).searchParams.get('contestant');
  if (voted === null) fail(`the button sent no contestant: ${request.method()} ${request.url()}`);
  if (!shown.includes(voted)) fail(`the vote "${voted}" is not one of the fruits shown`);
  const answer = await request.response();
  if (answer?.status() !== 200) fail(`the vote answered ${answer?.status()}`);
  await page.waitForLoadState('load');
  console.log(`voted: ${voted}`);
} finally {
  clearTimeout(watchdog);
  await context?.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
}
