import { call, on } from '@/bridge/bridge'
import { useProgressStore } from '@/stores/progress'

/**
 * Subscribes the progress tracker to the core's events and runs the
 * self-installation attempt. Resolves true when an installation started, in
 * which case the page's normal start-up must not run.
 */
let onlineListener: (() => void) | undefined

export async function runInstallFlow(): Promise<boolean> {
  const progress = useProgressStore()
  on('update_progress', (stage, percent) => progress.progress(stage, percent))
  on('install_error', () => progress.failed())

  const attempt = async (): Promise<boolean> => {
    progress.reset()
    try {
      const started = await call<boolean>('StartInstallIfNeeded')
      // Progress the core sent before this answer arrived stays shown.
      if (started === true && !progress.active) progress.start()
      return started === true
    } catch (err) {
      console.error('StartInstallIfNeeded failed', err)
      return false
    }
  }
  progress.setRetry(async () => {
    await attempt()
  })
  if (onlineListener) window.removeEventListener('online', onlineListener)
  onlineListener = () => void attempt()
  window.addEventListener('online', onlineListener)
  return attempt()
}
