// Serves the built UI (products/tavrio/frontend/dist) on a loopback port.
// The files are read into memory once, so a rebuild of dist/ running at the
// same time (another build directory's frontend_dist) cannot break a test run.
import { createServer } from 'node:http'
import { readFile, readdir } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { join, extname, dirname, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import { setTimeout as sleep } from 'node:timers/promises'

export const DIST = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'products', 'tavrio', 'frontend', 'dist')

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
}

async function snapshot() {
  const files = new Map()
  for (const entry of await readdir(DIST, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue
    const full = join(entry.parentPath ?? entry.path, entry.name)
    files.set('/' + relative(DIST, full).split('\\').join('/'), await readFile(full))
  }
  return files
}

async function loadDist() {
  // A concurrent rebuild empties the folder for a few seconds.
  for (let attempt = 0; attempt < 60; attempt++) {
    if (existsSync(join(DIST, 'index.html'))) {
      try {
        const files = await snapshot()
        const html = files.get('/index.html')?.toString() ?? ''
        const assets = [...html.matchAll(/(?:src|href)="\.?\/?(assets\/[^"]+)"/g)].map((m) => '/' + m[1])
        if (assets.every((a) => files.has(a))) return files
      } catch {
        // Files vanished while reading: try again.
      }
    }
    await sleep(1000)
  }
  throw new Error(`no built UI at ${DIST}: run "npm run build" in products/tavrio/frontend`)
}

export async function serveDist() {
  const files = await loadDist()
  const server = createServer((req, res) => {
    const pathname = new URL(req.url, 'http://127.0.0.1').pathname
    const path = pathname === '/' ? '/index.html' : pathname
    const body = files.get(path)
    if (!body) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'Content-Type': types[extname(path)] ?? 'application/octet-stream' }).end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) }
}
