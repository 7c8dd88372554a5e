// Reads an X window dump (xwd, ZPixmap, 24/32 bits per pixel) into RGB pixels
// and writes it as a PNG, so the GTK window can be looked at and checked.
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { deflateSync } from 'node:zlib'
import { ARTIFACTS } from './browser.mjs'

function maskShift(mask) {
  let shift = 0
  while (mask && !(mask & 1)) {
    mask >>>= 1
    shift++
  }
  return shift
}

/** Dumps window `id` on `display`; returns { width, height, rgb(x, y) -> [r, g, b], png }. */
export function captureWindow(display, id) {
  const buf = execFileSync('/usr/bin/xwd', ['-silent', '-id', id], { env: { DISPLAY: display }, maxBuffer: 64 << 20 })
  const h = (i) => buf.readUInt32BE(i * 4)
  const headerSize = h(0)
  const [format, width, height, byteOrder, bpp, bytesPerLine] = [h(2), h(4), h(5), h(7), h(11), h(12)]
  const [redMask, greenMask, blueMask, ncolors] = [h(14), h(15), h(16), h(19)]
  if (format !== 2 || (bpp !== 32 && bpp !== 24)) throw new Error(`unsupported window dump (format ${format}, ${bpp} bpp)`)
  const data = headerSize + ncolors * 12
  const step = bpp / 8
  const shifts = [redMask, greenMask, blueMask].map(maskShift)
  const rgb = (x, y) => {
    const at = data + y * bytesPerLine + x * step
    const v = step === 4 ? (byteOrder === 0 ? buf.readUInt32LE(at) : buf.readUInt32BE(at)) : buf.readUIntLE(at, 3)
    return [redMask, greenMask, blueMask].map((m, i) => ((v & m) >>> shifts[i]) & 0xff)
  }
  return { width, height, rgb, png: () => encodePNG(width, height, rgb) }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(bytes) {
  let c = 0xffffffff
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, body) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(body.length)
  const typed = Buffer.concat([Buffer.from(type, 'ascii'), body])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(typed))
  return Buffer.concat([len, typed, crc])
}

function encodePNG(width, height, rgb) {
  const raw = Buffer.alloc((width * 3 + 1) * height)
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1)
    raw[row] = 0
    for (let x = 0; x < width; x++) {
      const [r, g, b] = rgb(x, y)
      raw[row + 1 + x * 3] = r
      raw[row + 2 + x * 3] = g
      raw[row + 3 + x * 3] = b
    }
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 2 // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

export function saveCapture(capture, name) {
  mkdirSync(ARTIFACTS, { recursive: true })
  writeFileSync(join(ARTIFACTS, `${name}.png`), capture.png())
}
