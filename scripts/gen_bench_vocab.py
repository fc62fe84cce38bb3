#!/usr/bin/env python3
"""Writes a tokenizer-style vocabulary file for the heard-match bench: special tokens, sub-word
pieces, capitalised and numeric entries (all skipped by the known-word filter) and about 20,000
plain lower-case words: common English words plus made-up words built from syllables, so the
set has the size of a real sentence-embedding vocabulary. Deterministic: the same file every run.

usage: gen_bench_vocab.py OUTPUT
"""
import random
import sys

COMMON = """a about above after again against all also always an and another any are around as ask at
away back be because been before being below between both build but by call can change check
clear close code come could data day deploy did do does done down each early end even every
fast few file find first fix for from full get give go good great had has have he help her here
high him his how if in input into is it its just keep kind know large last later lead let like
line list little long look low made make many may me mean more most move much must my name need
never new next no not now number of off old on once one only open or order other our out over
own part plan plans play point put question quick ran read real right run same say see set setup
should show side since small so some start state still stop such sure system take team tell than
that the their them then there these they thing think this those through time to too tool try
two under up us use used user very want was way we well went were what when where which while
who why will with word work would write year yes yet you your logs log compose staging output
validation alerts dashboards notes tuning cluster node nodes service services release region
deploy deployed deploying ship ships shipped cost price pricing model models tier month budget
""".split()

SYLLABLES = """ba be bi bo bu ca ce ci co cu da de di do du fa fe fi fo fu ga ge gi go gu ha he hi ho hu
la le li lo lu ma me mi mo mu na ne ni no nu pa pe pi po pu ra re ri ro ru sa se si so su ta te
ti to tu va ve vi vo vu wa we wi wo za ze zi zo tra tre tri pro pla ple pli str sta ste sti ment
tion ing ous ance ence ver ter der per lar nar mar sal tal val""".split()


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    rng = random.Random(20000)
    words = list(dict.fromkeys(COMMON))
    seen = set(words)
    while len(words) < 20000:
        w = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
        if w not in seen:
            seen.add(w)
            words.append(w)
    lines = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "##s", "##ing", "##ed", "Paris", "3d", "x", "!"]
    lines += words
    rng.shuffle(lines)
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
