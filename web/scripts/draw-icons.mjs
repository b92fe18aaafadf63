// Draws the application icons as PNG files into public/. The geometry is the
// product mark's (public/fernholt-mark.svg) on a full-bleed square, shrunk into
// the centre so that a maskable crop keeps all of it.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const background = [0x24, 0x57, 0x4a];
const foreground = [0xff, 0xff, 0xff];

// The mark in a 64-unit box: a stem and three chevrons, drawn as round-capped strokes.
const strokeWidth = 5;
const strokes = [
  [[32, 12], [32, 53]],
  [[32, 12], [21, 24]], [[32, 12], [43, 24]],
  [[32, 23], [18, 37]], [[32, 23], [46, 37]],
  [[32, 34], [15, 50]], [[32, 34], [49, 50]],
];
const shrink = 0.78;

function distanceToSegment(px, py, [[ax, ay], [bx, by]]) {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

function draw(size) {
  const unitsPerPixel = 64 / size / shrink;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4); // leading filter byte 0: none
    for (let x = 0; x < size; x++) {
      const ux = 32 + (x + 0.5 - size / 2) * unitsPerPixel;
      const uy = 32 + (y + 0.5 - size / 2) * unitsPerPixel;
      const d = Math.min(...strokes.map((s) => distanceToSegment(ux, uy, s))) - strokeWidth / 2;
      const cover = Math.max(0, Math.min(1, 0.5 - d / unitsPerPixel));
      for (let c = 0; c < 3; c++) {
        row[1 + x * 4 + c] = Math.round(background[c] + (foreground[c] - background[c]) * cover);
      }
      row[1 + x * 4 + 3] = 0xff;
    }
    rows.push(row);
  }
  return png(size, size, Buffer.concat(rows));
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(width, height, scanlines) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA, deflate, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(scanlines, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

for (const [name, size] of [["icon-192.png", 192], ["icon-512.png", 512], ["apple-touch-icon.png", 180]]) {
  writeFileSync(new URL(`../public/${name}`, import.meta.url), draw(size));
}
