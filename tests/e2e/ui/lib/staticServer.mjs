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

/**
 * Serves dist/. With `api` ({ token, answer(method, args) }) it also plays the
 * headless bridge: POST /api/call (token in the X-Bridge-Token header) and the
 * server-sent events of GET /api/events (header or query), both refused (403)
 * without the token; emit(name, ...data) sends an event.
 */
export async function serveDist(api) {
  const files = await loadDist()
  const streams = new Set()
  const requests = []
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    const pathname = url.pathname
    if (api && pathname.startsWith('/api/')) {
      // As the real bridge: calls carry the token in the header only; the
      // event stream may carry it in the query (EventSource sets no headers).
      const token = req.headers['x-bridge-token'] ?? (pathname === '/api/events' ? url.searchParams.get('token') : undefined)
      requests.push({ path: pathname, token })
      if (token !== api.token) {
        res.writeHead(403).end()
        return
      }
      if (pathname === '/api/events') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
        res.write(': ready\n\n')
        streams.add(res)
        req.on('close', () => streams.delete(res))
        return
      }
      let body = ''
      req.on('data', (d) => (body += d))
      req.on('end', async () => {
        const { method, args } = JSON.parse(body)
        let reply
        try {
          reply = { result: (await api.answer(method, args)) ?? null }
        } catch (err) {
          reply = { error: String(err.message) }
        }
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(reply))
      })
      return
    }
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
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    emit(name, ...data) {
      for (const res of streams) res.write(`data: ${JSON.stringify({ name, data })}\n\n`)
    },
    close: () =>
      new Promise((r) => {
        for (const res of streams) res.end()
        server.close(r)
      }),
  }
}
