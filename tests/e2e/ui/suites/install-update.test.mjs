// The install and update overlays against the real core: a copy of
// `tavrio --headless` started from a "downloads" folder installs itself into
// its private data folder and hands over to the installed copy; the
// installed copy takes the update `dev-backend` offers, and the replacement
// script puts the new executable in place and starts it. Each copy runs
// under a name no other process uses, so the scripts wait for these copies
// only. Skips itself when the programs are not built.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { copyFileSync, chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs'
import { basename, join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { launchBrowser, screenshot } from '../lib/browser.mjs'
import { Child, findBinary, privateHome, programEnv, startDevBackend } from '../lib/processes.mjs'

const tavrioBin = findBinary('TAVRIO_BIN', 'products/tavrio/tavrio')
const backendBin = findBinary('DEV_BACKEND_BIN', 'tools/dev-backend/dev-backend')

let skipReason = ''
if (!tavrioBin) skipReason = 'tavrio is not built (set TAVRIO_BIN or build products/tavrio)'
else if (!backendBin) skipReason = 'dev-backend is not built (set DEV_BACKEND_BIN or build tools/dev-backend)'

const NAME = `tvi17e2e${process.pid}`
let home
let backend
let browser
let caFile

/** Process ids of live processes whose executable file is named `name`. */
function processesOf(name) {
  const pids = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const exe = readlinkSync(`/proc/${entry}/exe`).replace(/ \(deleted\)$/, '')
      if (basename(exe) === name) pids.push(Number(entry))
    } catch {
      // gone, a zombie, or not ours
    }
  }
  return pids
}

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms
  while (Date.now() < end) {
    if (cond()) return
    await sleep(100)
  }
  assert.fail(`timed out waiting for ${what}`)
}

function startCopy(exe, extraEnv = {}) {
  const child = new Child(
    exe,
    ['--headless', '--listen', '127.0.0.1:0'],
    programEnv(home, backend.baseURL, { TAVRIO_CA_FILE: caFile, ...extraEnv }),
  )
  return child
}

async function pageOf(child) {
  const line = await child.waitLine(/^bridge: http:\/\/127\.0\.0\.1:\d+\/\?token=/)
  const page = await browser.context.newPage()
  await page.goto(line.replace('bridge: ', '').trim())
  return page
}

describe('install and update overlays against the real core', { skip: skipReason || false }, () => {
  const installDir = () => join(home.env.XDG_DATA_HOME, 'tavrio')
  const installed = () => join(installDir(), NAME)

  before(async () => {
    home = privateHome()
    mkdirSync(join(home.env.HOME, 'Desktop'), { recursive: true })
    // The new version: a script that says where it was started from.
    const newVersion = join(home.dir, 'new-version.sh')
    writeFileSync(newVersion, '#!/bin/sh\necho "$0" > "$XDG_DATA_HOME/updated-marker"\n')
    backend = await startDevBackend(backendBin, [
      '--offer-update',
      '1.0.0.99',
      '--update-exe',
      newVersion,
      '--update-exe-name',
      NAME,
    ])
    caFile = (await backend.waitLine(/^TAVRIO_CA_FILE=/)).replace('TAVRIO_CA_FILE=', '').trim()
    browser = await launchBrowser()
  })

  after(async () => {
    for (const pid of processesOf(NAME)) process.kill(pid, 'SIGKILL')
    await browser?.close()
    await backend?.stop()
    home?.remove()
  })

  it('installs itself from the downloads folder and hands over to the installed copy', async () => {
    const downloads = join(home.dir, 'downloads')
    mkdirSync(downloads, { recursive: true })
    copyFileSync(tavrioBin, join(downloads, NAME))
    chmodSync(join(downloads, NAME), 0o755)
    // The headless bridge does not install itself unless told to.
    const first = startCopy(join(downloads, NAME), { TAVRIO_SELF_INSTALL: '1' })
    const page = await pageOf(first)
    await page
      .getByText('Почти готово Таврио')
      .waitFor({ timeout: 60000 })
      .catch((err) => {
        throw new Error(`${err.message}\nthe copy's output:\n${first.lines.join('\n')}`)
      })
    await screenshot(page, 'install-overlay')
    assert.equal(await first.exited, 0)
    await page.close()

    assert.ok(existsSync(installed()), 'the executable is in the install folder')
    const entry = readFileSync(join(home.env.XDG_DATA_HOME, 'applications', 'tavrio.desktop'), 'utf8')
    assert.match(entry, /^X-QuietUninstallString=.*--uninstall.*--silent/m)
    assert.ok(existsSync(join(home.env.HOME, 'Desktop', 'tavrio.desktop')), 'the desktop shortcut')
    // The installed copy was started and runs until stopped.
    await waitFor(() => processesOf(NAME).length === 1, 30000, 'the installed copy to run')
    const [pid] = processesOf(NAME)
    assert.equal(readlinkSync(`/proc/${pid}/exe`), installed())
    process.kill(pid, 'SIGTERM')
    await waitFor(() => processesOf(NAME).length === 0, 15000, 'the installed copy to stop')
  })

  it('offers the update, shows its progress and the new version starts in place of the old', async () => {
    const copy = startCopy(installed())
    const page = await pageOf(copy)
    await page.getByText('Доступна новая версия приложения. Нажмите, чтобы загрузить.').waitFor({ timeout: 30000 })
    await screenshot(page, 'update-offer')
    await page.getByRole('button', { name: 'Обновить' }).click()
    await page.getByText('Устанавливаем Таврио').waitFor({ timeout: 60000 })
    await screenshot(page, 'update-overlay')
    assert.equal(await copy.exited, 0)
    await page.close()

    const marker = join(home.env.XDG_DATA_HOME, 'updated-marker')
    await waitFor(() => existsSync(marker), 30000, 'the new version to start')
    assert.equal(readFileSync(marker, 'utf8').trim(), installed())
    assert.match(readFileSync(installed(), 'utf8'), /updated-marker/)
    await waitFor(
      () => readdirSync(home.env.TMPDIR).every((f) => !f.startsWith('awg-update-')),
      30000,
      'the staging folder to go',
    )
  })
})
