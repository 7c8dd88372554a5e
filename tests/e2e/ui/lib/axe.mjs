// Accessibility audit with axe-core; serious and critical findings fail the test.
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import assert from 'node:assert/strict'

const require = createRequire(import.meta.url)
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8')

export async function auditA11y(page, screen) {
  // Evaluated by the test driver, not as an inline <script>: the page's
  // content security policy rightly refuses inline scripts.
  await page.evaluate(axeSource)
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } })
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')),
    }))
  })
  const bad = result.filter((v) => v.impact === 'serious' || v.impact === 'critical')
  for (const v of result.filter((x) => !bad.includes(x))) {
    process.stderr.write(`axe (${v.impact}) on ${screen}: ${v.id} — ${v.help} ${JSON.stringify(v.nodes)}\n`)
  }
  assert.deepEqual(bad, [], `accessibility violations on ${screen}:\n${JSON.stringify(bad, null, 2)}`)
  return result
}
