// The real GTK window under a private Xvfb display: starting the display,
// finding the window and driving it with xdotool, and a stored user for the
// program to sign in from its data folder.
import { spawn, execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'

const X_TOOLS = ['/usr/bin/Xvfb', '/usr/bin/xdotool', '/usr/bin/xwd']

/** Why the window cannot be driven here ("missing ..."), or '' when it can. */
export function missingXTools() {
  const missing = X_TOOLS.filter((t) => !existsSync(t))
  return missing.length ? `missing ${missing.join(', ')}` : ''
}

/** Starts Xvfb on a free display number, which it reports through a pipe. */
export async function startXvfb() {
  const proc = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  const number = await new Promise((resolve, reject) => {
    let text = ''
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), 10000)
    proc.stdio[3].on('data', (d) => {
      text += d.toString()
      if (text.includes('\n')) {
        clearTimeout(timer)
        resolve(text.trim())
      }
    })
  })
  return {
    proc,
    display: `:${number}`,
    async stop() {
      if (proc.exitCode !== null) return
      proc.kill('SIGTERM')
      await new Promise((r) => proc.once('exit', r))
    },
  }
}

export function xdotool(display, ...args) {
  return execFileSync('/usr/bin/xdotool', args, { env: { DISPLAY: display, PATH: process.env.PATH }, encoding: 'utf8' }).trim()
}

/** The id of the visible window titled "tavrio", or '' when none appears in time. */
export async function findWindow(display, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs
  while (Date.now() < end) {
    const ids = visibleWindows(display)
    if (ids.length) return ids[0]
    await sleep(200)
  }
  return ''
}

/** The ids of the visible windows titled "tavrio". */
function visibleWindows(display) {
  try {
    return xdotool(display, 'search', '--onlyvisible', '--name', '^tavrio$').split('\n').filter(Boolean)
  } catch {
    return [] // xdotool fails when nothing matches
  }
}

/** Clicks at (x, y) inside the window. */
export function clickIn(display, win, x, y) {
  xdotool(display, 'mousemove', '--window', win, String(x), String(y), 'click', '1')
}

/** The dashboard's round toggle, in window coordinates. */
export const TOGGLE = { x: 230, y: 310 }

/**
 * The colour inside the dashboard's toggle, beside its icon, in a window
 * capture; accentShown tells whether it is the accent of the "disconnected"
 * state (the dashboard has been drawn).
 */
export const toggleColour = (capture) => capture.rgb(175, 310)
export const accentShown = ([r, g, b]) => r > 200 && g > 150 && g < 210 && b < 110

/** A signed-in user with a paid subscription, as the program stores it. */
export function seedUser(env, email, requestId) {
  const folder = join(env.XDG_DATA_HOME, 'tavrio')
  mkdirSync(folder, { recursive: true })
  const user = {
    email,
    public_request_id: requestId,
    simplified_status: 'paid',
    paid_until: '2099-01-01T00:00:00Z',
    payment_link: `https://pay.example/${requestId}`,
    is_brand_new: false,
  }
  writeFileSync(join(folder, 'userdata.json'), JSON.stringify(user, null, 2))
}

/** What the program needs to draw its window under Xvfb without a GPU. */
export const WINDOW_ENV = {
  // The window would install itself from the build folder and restart.
  TAVRIO_SELF_INSTALL: '0',
  WEBKIT_DISABLE_COMPOSITING_MODE: '1',
  LIBGL_ALWAYS_SOFTWARE: '1',
}
