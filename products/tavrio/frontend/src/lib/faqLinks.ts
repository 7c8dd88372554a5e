export type FAQPiece = { kind: 'text'; text: string } | { kind: 'link'; text: string; url: string }

// One left-to-right scan; at each position a "[label](address)" pair wins over
// a bare address. A bare address stops at white space or < > " ' ) ] and never
// ends in sentence punctuation.
const linkPattern = /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)|https?:\/\/[^\s<>"')\]]+/g
const trailing = /[.,;:!?<>"')\]]+$/

/** Splits an FAQ text into plain pieces and links (line breaks stay in the text). */
export function parseFAQText(text: string): FAQPiece[] {
  const pieces: FAQPiece[] = []
  let plain = ''
  let last = 0
  const flush = () => {
    if (plain) pieces.push({ kind: 'text', text: plain })
    plain = ''
  }
  for (const m of text.matchAll(linkPattern)) {
    const at = m.index
    plain += text.slice(last, at)
    if (m[1] !== undefined && m[2] !== undefined) {
      flush()
      pieces.push({ kind: 'link', text: m[1], url: m[2] })
      last = at + m[0].length
      continue
    }
    const url = m[0].replace(trailing, '')
    if (/^https?:\/\/./.test(url)) {
      flush()
      pieces.push({ kind: 'link', text: url, url })
      last = at + url.length
    } else {
      plain += m[0]
      last = at + m[0].length
    }
  }
  plain += text.slice(last)
  flush()
  return pieces
}
