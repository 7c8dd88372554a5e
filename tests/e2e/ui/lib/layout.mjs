// Layout checks made in the page: what a person would see as covered or
// badly wrapped at the window's size.

/**
 * Pairs of a visible notification and a visible control (button, link, field)
 * whose boxes intersect; controls inside the notification itself do not count.
 */
export async function coveredControls(page) {
  return page.evaluate(() => {
    const visible = (el) => {
      const r = el.getBoundingClientRect()
      if (r.width === 0 || r.height === 0) return false
      for (let e = el; e; e = e.parentElement) {
        const cs = getComputedStyle(e)
        if (cs.visibility === 'hidden' || cs.display === 'none' || Number(cs.opacity) === 0) return false
      }
      return true
    }
    const toasts = [...document.querySelectorAll('[data-test=toast]')].filter(visible)
    const controls = [...document.querySelectorAll('button, a[href], input, textarea, select, [role=button], [role=switch]')]
      .filter((c) => visible(c) && !c.closest('[data-test=toast]'))
    const out = []
    for (const t of toasts) {
      const a = t.getBoundingClientRect()
      for (const c of controls) {
        const b = c.getBoundingClientRect()
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) {
          out.push({ toast: t.textContent.trim().slice(0, 60), control: (c.textContent.trim() || c.getAttribute('aria-label') || c.tagName).slice(0, 60) })
        }
      }
    }
    return out
  })
}

/** How many lines each matching element's text takes (one entry per element). */
export async function lineCounts(page, selector) {
  return page.evaluate((sel) => {
    return [...document.querySelectorAll(sel)].map((el) => {
      const tops = new Set()
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent.trim()) continue
        const range = document.createRange()
        range.selectNodeContents(n)
        for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top))
      }
      return tops.size
    })
  }, selector)
}

/**
 * For each matching element, for each text between its hard line breaks:
 * how many lines that text takes on screen (1 everywhere means the fixed
 * line breaks are the only ones).
 */
export async function linesPerHardLine(page, selector) {
  return page.evaluate((sel) => {
    return [...document.querySelectorAll(sel)].map((el) =>
      [...el.childNodes]
        .filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())
        .map((n) => {
          const range = document.createRange()
          range.selectNodeContents(n)
          return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size
        }),
    )
  }, selector)
}
