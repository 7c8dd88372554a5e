// Starts the real programs for the end-to-end suite: the loopback stand-in
// backend and `tavrio --headless`, each in a private temporary home.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, mkdirSync, rmSync, chmodSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createInterface } from 'node:readline'

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..')

/** The first existing path among the candidates, or undefined. */
export function findBinary(envName, relative) {
  const candidates = [process.env[envName], join(ROOT, 'build', relative)].filter(Boolean)
  return candidates.find((p) => existsSync(p))
}

/** A child process whose stdout lines can be awaited by pattern. */
export class Child {
  constructor(bin, args, env) {
    this.lines = []
    this.waiters = []
    this.proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
    this.exited = new Promise((r) => this.proc.once('exit', r))
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      createInterface({ input: stream }).on('line', (line) => {
        this.lines.push(line)
        for (const w of [...this.waiters]) w(line)
      })
    }
  }

  /** Resolves with the first line (already seen or future) matching re. */
  waitLine(re, timeoutMs = 15000) {
    const seen = this.lines.find((l) => re.test(l))
    if (seen) return Promise.resolve(seen)
    return new Promise((resolveLine, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check)
        reject(new Error(`no line matching ${re} within ${timeoutMs} ms; output:\n${this.lines.join('\n')}`))
      }, timeoutMs)
      const check = (line) => {
        if (!re.test(line)) return
        clearTimeout(timer)
        this.waiters = this.waiters.filter((w) => w !== check)
        resolveLine(line)
      }
      this.waiters.push(check)
    })
  }

  /** Whether the process ends within timeoutMs. */
  async endsWithin(timeoutMs) {
    let timer
    const ended = await Promise.race([this.exited.then(() => true), new Promise((r) => (timer = setTimeout(() => r(false), timeoutMs)))])
    clearTimeout(timer)
    return ended
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return
    this.proc.kill('SIGTERM')
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000)
    await this.exited
    clearTimeout(timer)
  }
}

/** A private home for the program: XDG folders, runtime dir, HOME. */
export function privateHome() {
  const dir = mkdtempSync(join(tmpdir(), 'tavrio-home-'))
  const env = {
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_STATE_HOME: join(dir, 'state'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    TMPDIR: join(dir, 'tmp'),
  }
  for (const p of Object.values(env)) mkdirSync(p, { recursive: true })
  chmodSync(env.XDG_RUNTIME_DIR, 0o700)
  return { dir, env, remove: () => rmSync(dir, { recursive: true, force: true }) }
}

export async function startDevBackend(bin, args = []) {
  const child = new Child(bin, ['--listen', '127.0.0.1:0', ...args], { PATH: process.env.PATH })
  const line = await child.waitLine(/^dev-backend: listening on /)
  child.baseURL = line.replace('dev-backend: listening on ', '').trim()
  return child
}

/**
 * The program's environment: its private home, and the backend stand-in at
 * backendURL as the source of the remote configuration and the content
 * mirrors; extra is added on top.
 */
export function programEnv(home, backendURL, extra = {}) {
  return {
    PATH: process.env.PATH,
    ...home.env,
    AWG_CONFIG_URL: `${backendURL}/tavrio/desktop/config.json`,
    TAVRIO_MIRROR_BASES: `${backendURL}/`,
    ...extra,
  }
}

export async function startHeadless(bin, home, backendURL) {
  const child = new Child(bin, ['--headless', '--listen', '127.0.0.1:0'], programEnv(home, backendURL))
  const line = await child.waitLine(/^bridge: http:\/\/127\.0\.0\.1:\d+\/\?token=/)
  child.pageURL = line.replace('bridge: ', '').trim()
  const u = new URL(child.pageURL)
  child.origin = u.origin
  child.token = u.searchParams.get('token')
  return child
}

/** One bound-method call over the bridge's HTTP transport. */
export async function bridgeCall(child, method, ...args) {
  const res = await fetch(`${child.origin}/api/call`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': child.token },
    body: JSON.stringify({ method, args }),
  })
  return res.json()
}
