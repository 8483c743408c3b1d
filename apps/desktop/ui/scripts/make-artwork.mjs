// Draws Voxtera's raster artwork from scratch: the application icon (PNG, 512x512)
// and the home hero picture (JPEG data saved as public/dictate-hero.png, 1920x1072).
// Output is deterministic; the files are rebuilt only when missing or older than this script.
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync, statSync, existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import jpeg from 'jpeg-js';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');
const iconPath = resolve(root, 'src/assets/generated/icon.png');
const heroPath = resolve(root, 'public/dictate-hero.png');

function upToDate(path) {
  return existsSync(path) && statSync(path).mtimeMs >= statSync(fileURLToPath(import.meta.url)).mtimeMs;
}

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function encodePng(width, height, rgba) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', deflateSync(raw, { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

const clamp = (v, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, v));
const mix = (a, b, t) => a + (b - a) * t;
// Signed distance to a rounded box centred at (cx, cy) with half sizes (hx, hy) and radius r.
function sdRoundBox(x, y, cx, cy, hx, hy, r) {
  const qx = Math.abs(x - cx) - hx + r;
  const qy = Math.abs(y - cy) - hy + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}

// Icon: a teal rounded square with five dark level bars (the same motif as the indicator).
function drawIcon() {
  const S = 512;
  const px = Buffer.alloc(S * S * 4);
  const bars = [0.34, 0.62, 0.86, 0.62, 0.34];
  for (let y = 0; y < S; y++) {
    for (let x = 0; x < S; x++) {
      const dBox = sdRoundBox(x + 0.5, y + 0.5, 256, 256, 232, 232, 104);
      const boxA = clamp(0.5 - dBox);
      if (boxA <= 0) continue;
      const t = (y + x * 0.35) / (S * 1.35);
      let r = mix(0x8c, 0x4a, t), g = mix(0xe6, 0x9c, t), b = mix(0xe4, 0xa8, t);
      // soft highlight in the top-left corner
      const hl = clamp(1 - Math.hypot(x - 150, y - 110) / 260) * 0.18;
      r = mix(r, 255, hl); g = mix(g, 255, hl); b = mix(b, 255, hl);
      let barA = 0;
      bars.forEach((h, i) => {
        const cx = 256 + (i - 2) * 66;
        const d = sdRoundBox(x + 0.5, y + 0.5, cx, 256, 20, (h * 300) / 2, 20);
        barA = Math.max(barA, clamp(0.5 - d));
      });
      r = mix(r, 0x10, barA * 0.92); g = mix(g, 0x2a, barA * 0.92); b = mix(b, 0x30, barA * 0.92);
      const o = (y * S + x) * 4;
      px[o] = Math.round(r); px[o + 1] = Math.round(g); px[o + 2] = Math.round(b);
      px[o + 3] = Math.round(boxA * 255);
    }
  }
  return encodePng(S, S, px);
}

// Hero: a dark field with flowing teal sound waves towards the right side.
function drawHero() {
  const W = 1920, H = 1072;
  const data = Buffer.alloc(W * H * 4);
  const waves = [
    { amp: 120, freq: 0.0042, phase: 0.0, y: 0.52, w: 3.0, a: 0.9 },
    { amp: 90, freq: 0.0055, phase: 1.3, y: 0.47, w: 2.2, a: 0.6 },
    { amp: 150, freq: 0.0031, phase: 2.4, y: 0.56, w: 1.6, a: 0.45 },
    { amp: 60, freq: 0.0078, phase: 0.7, y: 0.5, w: 1.2, a: 0.35 },
  ];
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const u = x / W;
      let r = mix(0x12, 0x16, u), g = mix(0x14, 0x24, u), b = mix(0x17, 0x2a, u);
      const glow = clamp(1 - Math.hypot((x - 1450) / 900, (y - 540) / 520)) ** 2;
      r += glow * 18; g += glow * 60; b += glow * 62;
      const envelope = clamp((u - 0.18) / 0.5) * clamp((1.02 - u) / 0.12);
      let light = 0;
      for (const wv of waves) {
        const cy = wv.y * H + Math.sin(x * wv.freq + wv.phase) * wv.amp * envelope * (0.6 + 0.4 * Math.sin(x * 0.0011 + wv.phase));
        const d = Math.abs(y - cy);
        light += wv.a * envelope * (clamp(1 - d / wv.w) + 0.35 * Math.exp(-d / 18));
      }
      r = mix(r, 0x8c, clamp(light)); g = mix(g, 0xe6, clamp(light)); b = mix(b, 0xe4, clamp(light));
      const o = (y * W + x) * 4;
      data[o] = clamp(r, 0, 255); data[o + 1] = clamp(g, 0, 255); data[o + 2] = clamp(b, 0, 255); data[o + 3] = 255;
    }
  }
  return jpeg.encode({ data, width: W, height: H }, 82).data;
}

if (!upToDate(iconPath)) {
  mkdirSync(dirname(iconPath), { recursive: true });
  writeFileSync(iconPath, drawIcon());
}
if (!upToDate(heroPath)) {
  mkdirSync(dirname(heroPath), { recursive: true });
  writeFileSync(heroPath, drawHero());
}
