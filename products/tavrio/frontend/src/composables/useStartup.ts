import { installFocusRefresh } from './useFocusRefresh'
import { runInstallFlow } from './useInstallFlow'
import { runUpdateFlow } from './useUpdateFlow'
import { useUserStore } from '@/stores/user'

/** What the root of the page does once it is mounted. */
export async function startApp(): Promise<void> {
  if (await runInstallFlow()) return
  const users = useUserStore()
  await users.load()
  await users.refreshRequest()
  installFocusRefresh(() => void users.refreshRequest())
  await runUpdateFlow()
}
