// Prints the Double Metaphone codes of the reference package for each word read from stdin,
// one "word<TAB>primary<TAB>alternate" line per word, codes cut to 4 characters.
// Usage: node scripts/metaphone_oracle.mjs /path/to/double-metaphone/index.js < words.txt
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const { doubleMetaphone } = await import(pathToFileURL(process.argv[2]).href);
const words = readFileSync(0, 'utf8').split('\n').filter((w) => w.length > 0);
const out = words.map((w) => {
  const [p, a] = doubleMetaphone(w);
  return `${w}\t${p.slice(0, 4)}\t${a.slice(0, 4)}`;
});
process.stdout.write(out.join('\n') + '\n');
