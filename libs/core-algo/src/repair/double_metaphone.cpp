/*
 * Turns a word into two short sound codes, a main one and an alternative, so that words spelled
 * differently can still match. The word is upper-cased and padded once, then a cursor walks over
 * it: each step picks the rules for the current letter, looks at the neighbouring letters, appends
 * to one or both codes and moves the cursor past what it has dealt with. Rules run from special
 * spellings to general ones and the first match usually ends the step, so their order matters.
 * Every path has to advance the cursor, or the walk might not end.
 */
#include "velmorrith/core-algo/repair/double_metaphone.hpp"

#include <initializer_list>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::repair {
namespace {

constexpr char32_t kCedilla = 0xC7;  // Ç
constexpr char32_t kTildeN = 0xD1;   // Ñ
constexpr std::size_t kMaxCode = 4;

// Holds the state of one walk over one word; run() uses up the cursor and the codes, so it is
// meant to be called once.
class Encoder {
 public:
  explicit Encoder(std::string_view word) {
    // Code points rather than UTF-8 bytes, so that one index is one letter and Ç or Ñ fits a
    // single case label.
    value_ = unicode::to_u32(unicode::to_upper(word));
    // Taken before the padding is added, so that last_ is the real final letter and the walk stops
    // there.
    length_ = static_cast<long>(value_.size());
    last_ = length_ - 1;
    // Padding lets the rules look a few characters past the end and see spaces.
    value_ += U"     ";
    // Set for the whole word: a K or W at the end also changes how an earlier G, J or Z is coded.
    slavo_germanic_ = value_.find(U'W') != std::u32string::npos || value_.find(U'K') != std::u32string::npos ||
                      value_.find(U"CZ") != std::u32string::npos || value_.find(U"WITZ") != std::u32string::npos;
  }

  MetaphoneCodes run() {
    if (length_ < 1) return {};
    // The first letter of these pairs is silent, so "KNIGHT" is coded from its N.
    if (at(0, 2, {U"GN", U"KN", U"PN", U"WR", U"PS"})) cur_ += 1;
    if (get(0) == U'X') {
      add("S");
      cur_ += 1;
    }
    while ((primary_.size() < kMaxCode || secondary_.size() < kMaxCode) && cur_ < length_) step();
    // A rule can add two characters at once, and the walk goes on until both codes are full, so
    // either may overshoot: "FILIPOWICZ" reaches FLPTS and FLPFX and is cut to FLPT and FLPF.
    if (primary_.size() > kMaxCode) primary_.resize(kMaxCode);
    if (secondary_.size() > kMaxCode) secondary_.resize(kMaxCode);
    return {primary_, secondary_};
  }

 private:
  // Gives 0, which equals no letter, outside the padded text, so rules may look behind the start
  // without a check.
  char32_t get(long i) const {
    if (i < 0 || i >= static_cast<long>(value_.size())) return 0;
    return value_[static_cast<std::size_t>(i)];
  }
  // Bounded by the unpadded length; Y counts as a vowel.
  bool vowel(long i) const {
    if (i < 0 || i >= length_) return false;
    char32_t c = value_[static_cast<std::size_t>(i)];
    return c == U'A' || c == U'E' || c == U'I' || c == U'O' || c == U'U' || c == U'Y';
  }
  // Compares exactly len characters, so an option of another length cannot match, and a range
  // reaching outside the padded text is false rather than shortened.
  bool at(long start, long len, std::initializer_list<std::u32string_view> options) const {
    if (start < 0 || start + len > static_cast<long>(value_.size())) return false;
    std::u32string_view piece(value_.data() + start, static_cast<std::size_t>(len));
    for (auto o : options) {
      if (piece == o) return true;
    }
    return false;
  }
  void add(std::string_view both) { add(both, both); }
  // An empty string leaves that code as it is, which is how a letter is silent in one reading
  // only; the two codes can therefore differ in length.
  void add(std::string_view main, std::string_view alt) {
    primary_ += main;
    secondary_ += alt;
  }
  void skip_double(char32_t c) { cur_ += get(cur_ + 1) == c ? 2 : 1; }

  void step();
  void letter_c();
  void letter_ch();
  void letter_g();
  void letter_gh();
  void letter_j();
  void letter_s();
  void letter_sc();
  void letter_w();

  std::u32string value_;
  long length_ = 0;
  long last_ = 0;
  long cur_ = 0;
  bool slavo_germanic_ = false;
  std::string primary_;
  std::string secondary_;
};

void Encoder::step() {
  char32_t c = get(cur_);
  switch (c) {
    case U'A': case U'E': case U'I': case U'O': case U'U': case U'Y':
      // Vowels count only at the start, and all of them as A: "EAT" and "OAT" both give AT.
      if (cur_ == 0) add("A");
      cur_ += 1;
      return;
    case U'B':
      add("P");
      skip_double(U'B');
      return;
    case kCedilla:
      add("S");
      cur_ += 1;
      return;
    case U'C':
      letter_c();
      return;
    case U'D':
      // DG is soft before I, E or Y and two sounds otherwise: "EDGE" gives AJ, "EDGAR" ATKR.
      if (at(cur_, 2, {U"DG"})) {
        if (at(cur_ + 2, 1, {U"I", U"E", U"Y"})) {
          add("J");
          cur_ += 3;
        } else {
          add("TK");
          cur_ += 2;
        }
        return;
      }
      add("T");
      cur_ += at(cur_, 2, {U"DT", U"DD"}) ? 2 : 1;
      return;
    case U'F':
      skip_double(U'F');
      add("F");
      return;
    case U'G':
      letter_g();
      return;
    case U'H':
      // Kept only at the start or between vowels, and only before a vowel.
      if ((cur_ == 0 || vowel(cur_ - 1)) && vowel(cur_ + 1)) {
        add("H");
        // The vowel after the H is stepped over too, since a vowel past the start adds nothing.
        cur_ += 2;
      } else {
        cur_ += 1;
      }
      return;
    case U'J':
      letter_j();
      return;
    case U'K':
      skip_double(U'K');
      add("K");
      return;
    case U'L':
      if (get(cur_ + 1) == U'L') {
        // Spanish double L: "cabrillo", "gallegos".
        if ((cur_ == length_ - 3 && at(cur_ - 1, 4, {U"ILLO", U"ILLA", U"ALLE"})) ||
            ((at(last_ - 1, 2, {U"AS", U"OS"}) || at(last_, 1, {U"A", U"O"})) && at(cur_ - 1, 4, {U"ALLE"}))) {
          // The alternative treats the double L as silent: "CABRILLO" gives KPRL and KPR.
          add("L", "");
          cur_ += 2;
          return;
        }
        cur_ += 2;
      } else {
        cur_ += 1;
      }
      add("L");
      return;
    case U'M':
      // The B of a final UMB, or of UMB before ER, is silent and skipped with the M: "DUMB" gives
      // TM, "PLUMBER" PLMR.
      if ((at(cur_ - 1, 3, {U"UMB"}) && (cur_ + 1 == last_ || at(cur_ + 2, 2, {U"ER"}))) || get(cur_ + 1) == U'M') {
        cur_ += 2;
      } else {
        cur_ += 1;
      }
      add("M");
      return;
    case U'N':
      skip_double(U'N');
      add("N");
      return;
    case kTildeN:
      cur_ += 1;
      add("N");
      return;
    case U'P':
      if (get(cur_ + 1) == U'H') {
        add("F");
        cur_ += 2;
        return;
      }
      // A B after P is absorbed: "CAMPBELL" gives KMPL.
      cur_ += at(cur_ + 1, 1, {U"P", U"B"}) ? 2 : 1;
      add("P");
      return;
    case U'Q':
      skip_double(U'Q');
      add("K");
      return;
    case U'R':
      // French final R: "rogier", but not "hochmeier".
      if (cur_ == last_ && !slavo_germanic_ && at(cur_ - 2, 2, {U"IE"}) && get(cur_ - 4) != U'M' &&
          get(cur_ - 3) != U'E' && get(cur_ - 3) != U'A') {
        // The main code drops the silent R and the alternative keeps it: "ROGIER" gives RJ and
        // RJR.
        add("", "R");
      } else {
        add("R");
      }
      skip_double(U'R');
      return;
    case U'S':
      letter_s();
      return;
    case U'T':
      if (at(cur_, 4, {U"TION"}) || at(cur_, 3, {U"TIA", U"TCH"})) {
        add("X");
        cur_ += 3;
        return;
      }
      if (at(cur_, 2, {U"TH"}) || at(cur_, 3, {U"TTH"})) {
        if (at(cur_ + 2, 2, {U"OM", U"AM"}) || at(0, 4, {U"VAN ", U"VON "}) || at(0, 3, {U"SCH"})) {
          // TH is a plain T before OM or AM and in words with a Germanic start: "THOMAS" gives
          // TMS.
          add("T");
        } else {
          // The digit zero stands for the "th" sound: "SMITH" gives SM0 and XMT.
          add("0", "T");
        }
        cur_ += 2;
        return;
      }
      cur_ += at(cur_ + 1, 1, {U"T", U"D"}) ? 2 : 1;
      add("T");
      return;
    case U'V':
      skip_double(U'V');
      add("F");
      return;
    case U'W':
      letter_w();
      return;
    case U'X':
      // French final X: "breaux".
      if (!(cur_ == last_ && (at(cur_ - 3, 3, {U"IAU", U"EAU"}) || at(cur_ - 2, 2, {U"AU", U"OU"})))) add("KS");
      cur_ += at(cur_ + 1, 1, {U"C", U"X"}) ? 2 : 1;
      return;
    case U'Z':
      if (get(cur_ + 1) == U'H') {
        add("J");
        cur_ += 2;
        return;
      }
      // After a T the TS alternative is left out, because the T has already been coded: "KATZ"
      // gives KTS, not KTTS.
      if (at(cur_ + 1, 2, {U"ZO", U"ZI", U"ZA"}) || (slavo_germanic_ && cur_ > 0 && get(cur_ - 1) != U'T')) {
        add("S", "TS");
      } else {
        add("S");
      }
      skip_double(U'Z');
      return;
    default:
      cur_ += 1;
      return;
  }
}

void Encoder::letter_c() {
  // Germanic "ach": "bacher", "macher".
  if (cur_ > 0 && !vowel(cur_ - 2) && at(cur_ - 1, 3, {U"ACH"}) && get(cur_ + 2) != U'I' &&
      (get(cur_ + 2) != U'E' || at(cur_ - 2, 6, {U"BACHER", U"MACHER"}))) {
    add("K");
    cur_ += 2;
    return;
  }
  if (cur_ == 0 && at(cur_, 6, {U"CAESAR"})) {
    add("S");
    cur_ += 2;
    return;
  }
  if (at(cur_, 4, {U"CHIA"})) {  // Italian "chianti"
    add("K");
    cur_ += 2;
    return;
  }
  if (at(cur_, 2, {U"CH"})) {
    letter_ch();
    return;
  }
  if (at(cur_, 2, {U"CZ"}) && !at(cur_ - 2, 4, {U"WICZ"})) {  // "czerny"
    add("S", "X");
    cur_ += 2;
    return;
  }
  if (at(cur_ + 1, 3, {U"CIA"})) {  // "focaccia"
    add("X");
    cur_ += 3;
    return;
  }
  if (at(cur_, 2, {U"CC"}) && cur_ == 1 && get(0) == U'M') {  // "McClellan": each C on its own
    add("K");
    // Moves one letter only, so the second C is coded by the next step: "MCCLELLAN" gives MKKL.
    cur_ += 1;
    return;
  }
  if (at(cur_, 2, {U"CC"})) {
    // CCHU is kept out and falls through to K: "BACCHUS" gives PKS.
    if (at(cur_ + 2, 1, {U"I", U"E", U"H"}) && !at(cur_ + 2, 2, {U"HU"})) {
      // "accident", "succeed" against the Italian "bacci".
      if ((cur_ == 1 && get(cur_ - 1) == U'A') || at(cur_ - 1, 5, {U"UCCEE", U"UCCES"})) {
        add("KS");
      } else {
        add("X");
      }
      cur_ += 3;
      return;
    }
    add("K");
    cur_ += 2;
    return;
  }
  if (at(cur_, 2, {U"CK", U"CG", U"CQ"})) {
    add("K");
    cur_ += 2;
    return;
  }
  if (at(cur_, 2, {U"CI", U"CE", U"CY"})) {
    if (at(cur_, 3, {U"CIO", U"CIE"})) {
      add("S", "X");
    } else {
      add("S");
    }
    cur_ += 2;
    return;
  }
  add("K");
  if (at(cur_ + 1, 2, {U" C", U" Q", U" G"})) {  // "mac caffrey", "mac gregor"
    // Skips the C, the space and the next word's first letter, so that the K sound is coded once:
    // "MAC GREGOR" gives MKRK.
    cur_ += 3;
  } else if (at(cur_ + 1, 1, {U"C", U"K", U"Q"}) && !at(cur_ + 1, 2, {U"CE", U"CI"})) {
    cur_ += 2;
  } else {
    cur_ += 1;
  }
}

void Encoder::letter_ch() {
  if (cur_ > 0 && at(cur_, 4, {U"CHAE"})) {  // "michael"
    add("K", "X");
    cur_ += 2;
    return;
  }
  // Greek roots at the start: "chemistry", "chorus", but not "chore".
  if (cur_ == 0 && (at(cur_ + 1, 5, {U"HARAC", U"HARIS"}) || at(cur_ + 1, 3, {U"HOR", U"HYM", U"HIA", U"HEM"})) &&
      !at(0, 5, {U"CHORE"})) {
    add("K");
    cur_ += 2;
    return;
  }
  // CH is hard after a Germanic start, in these three stems, before T or S, and before the listed
  // consonants when it opens the word or follows A, O, U or E. The space in the last list matches
  // the padding, so "LOCH" gives LK.
  if (at(0, 4, {U"VAN ", U"VON "}) || at(0, 3, {U"SCH"}) || at(cur_ - 2, 6, {U"ORCHES", U"ARCHIT", U"ORCHID"}) ||
      at(cur_ + 2, 1, {U"T", U"S"}) ||
      ((at(cur_ - 1, 1, {U"A", U"O", U"U", U"E"}) || cur_ == 0) &&
       at(cur_ + 2, 1, {U"L", U"R", U"N", U"M", U"B", U"H", U"F", U"V", U"W", U" "}))) {
    add("K");
  } else if (cur_ > 0) {
    if (at(0, 2, {U"MC"})) {
      add("K");
    } else {
      // Inside a word both readings are kept: "ARCHER" gives ARXR and ARKR.
      add("X", "K");
    }
  } else {
    add("X");
  }
  cur_ += 2;
}

// Decides GH by the letters before it: hard after a consonant, by the following letter at the
// start, and otherwise silent, F or K.
void Encoder::letter_gh() {
  if (cur_ > 0 && !vowel(cur_ - 1)) {
    add("K");
    cur_ += 2;
    return;
  }
  if (cur_ == 0) {  // "ghislane", "ghiradelli"
    add(get(cur_ + 2) == U'I' ? "J" : "K");
    cur_ += 2;
    return;
  }
  // Parker's rule: "hugh", "bough", "broughton".
  if ((cur_ > 1 && at(cur_ - 2, 1, {U"B", U"H", U"D"})) || (cur_ > 2 && at(cur_ - 3, 1, {U"B", U"H", U"D"})) ||
      (cur_ > 3 && at(cur_ - 4, 1, {U"B", U"H"}))) {
    cur_ += 2;
    return;
  }
  // "laugh", "cough", "rough", "tough".
  if (cur_ > 2 && get(cur_ - 1) == U'U' && at(cur_ - 3, 1, {U"C", U"G", U"L", U"R", U"T"})) {
    add("F");
  } else if (cur_ > 0 && get(cur_ - 1) != U'I') {
    add("K");
  }
  cur_ += 2;
}

void Encoder::letter_g() {
  if (get(cur_ + 1) == U'H') {
    letter_gh();
    return;
  }
  if (get(cur_ + 1) == U'N') {
    if (cur_ == 1 && vowel(0) && !slavo_germanic_) {
      add("KN", "N");
    } else if (!at(cur_ + 2, 2, {U"EY"}) && get(cur_ + 1) != U'Y' && !slavo_germanic_) {
      // GN adds its own N because both letters are skipped: "SIGN" gives SN and SKN.
      add("N", "KN");
    } else {
      add("KN");
    }
    cur_ += 2;
    return;
  }
  if (at(cur_ + 1, 2, {U"LI"}) && !slavo_germanic_) {  // "tagliaro"
    // The L is coded here and stepped over with the G: "TAGLIARO" gives TKLR and TLR.
    add("KL", "L");
    cur_ += 2;
    return;
  }
  if (cur_ == 0 && (get(cur_ + 1) == U'Y' || at(cur_ + 1, 2, {U"ES", U"EP", U"EB", U"EL", U"EY", U"IB", U"IL", U"IN",
                                                             U"IE", U"EI", U"ER"}))) {
    add("K", "J");
    cur_ += 2;
    return;
  }
  // GER is hard first and soft second, except in the listed words, which fall through to the next
  // rule with the order reversed: "ANGER" gives ANKR and ANJR, "DANGER" TNJR and TNKR.
  if ((at(cur_ + 1, 2, {U"ER"}) || get(cur_ + 1) == U'Y') && !at(0, 6, {U"DANGER", U"RANGER", U"MANGER"}) &&
      !at(cur_ - 1, 1, {U"E", U"I"}) && !at(cur_ - 1, 3, {U"RGY", U"GGY"})) {
    add("K", "J");
    cur_ += 2;
    return;
  }
  if (at(cur_ + 1, 1, {U"E", U"I", U"Y"}) || at(cur_ - 1, 4, {U"AGGI", U"OGGI"})) {
    if (at(0, 4, {U"VAN ", U"VON "}) || at(0, 3, {U"SCH"}) || at(cur_ + 1, 2, {U"ET"})) {
      add("K");
    } else if (at(cur_ + 1, 4, {U"IER "})) {
      // The space in the pattern ties it to the end of a word, where the padding supplies it.
      add("J");
    } else {
      add("J", "K");
    }
    cur_ += 2;
    return;
  }
  skip_double(U'G');
  add("K");
}

void Encoder::letter_j() {
  if (at(cur_, 4, {U"JOSE"}) || at(0, 4, {U"SAN "})) {  // Spanish "jose", "san jacinto"
    // "JOSE" alone is followed by padding and gives HS; "JOSEPH" keeps both readings, JSF and HSF.
    if ((cur_ == 0 && get(cur_ + 4) == U' ') || at(0, 4, {U"SAN "})) {
      add("H");
    } else {
      add("J", "H");
    }
    cur_ += 1;
    return;
  }
  if (cur_ == 0 && !at(cur_, 4, {U"JOSE"})) {
    // The alternative codes the J like an initial vowel, Y included, so "JAN" gives JN and AN, the
    // latter matching "YAN".
    add("J", "A");
  } else if (vowel(cur_ - 1) && !slavo_germanic_ && (get(cur_ + 1) == U'A' || get(cur_ + 1) == U'O')) {
    // "BAJA" gives PJ and PH.
    add("J", "H");
  } else if (cur_ == last_) {
    add("J", "");
  } else if (!at(cur_ + 1, 1, {U"L", U"T", U"K", U"S", U"N", U"M", U"B", U"Z"}) && !at(cur_ - 1, 1, {U"S", U"K", U"L"})) {
    add("J");
  } else if (get(cur_ + 1) == U'J') {
    cur_ += 2;  // a silent J takes its double with it
    return;
  }
  cur_ += 1;  // otherwise a doubled J is coded twice
}

void Encoder::letter_s() {
  if (at(cur_ - 1, 3, {U"ISL", U"YSL"})) {  // "island", "carlisle"
    cur_ += 1;
    return;
  }
  if (cur_ == 0 && at(cur_, 5, {U"SUGAR"})) {
    add("X", "S");
    cur_ += 1;
    return;
  }
  if (at(cur_, 2, {U"SH"})) {
    // Before these endings the S and the H belong to separate parts of the word, so the S keeps
    // its own sound.
    add(at(cur_ + 1, 4, {U"HEIM", U"HOEK", U"HOLM", U"HOLZ"}) ? "S" : "X");
    cur_ += 2;
    return;
  }
  if (at(cur_, 3, {U"SIO", U"SIA"}) || at(cur_, 4, {U"SIAN"})) {
    if (!slavo_germanic_) {
      add("S", "X");
    } else {
      add("S");
    }
    cur_ += 3;
    return;
  }
  // "smith" against "schmidt", "snider" against "schneider"; Slavic "sz".
  if ((cur_ == 0 && at(cur_ + 1, 1, {U"M", U"N", U"L", U"W"})) || at(cur_ + 1, 1, {U"Z"})) {
    // "SNIDER" gives SNTR and XNTR, and "SCHNEIDER" the same two swapped, so the main code of each
    // meets the alternative of the other.
    add("S", "X");
    cur_ += at(cur_ + 1, 1, {U"Z"}) ? 2 : 1;
    return;
  }
  if (at(cur_, 2, {U"SC"})) {
    letter_sc();
    return;
  }
  if (cur_ == last_ && at(cur_ - 2, 2, {U"AI", U"OI"})) {  // French "resnais", "artois"
    // "ARTOIS" gives ART and ARTS.
    add("", "S");
  } else {
    add("S");
  }
  cur_ += at(cur_ + 1, 1, {U"S", U"Z"}) ? 2 : 1;
}

void Encoder::letter_sc() {
  if (get(cur_ + 2) == U'H') {
    if (at(cur_ + 3, 2, {U"OO", U"ER", U"EN", U"UY", U"ED", U"EM"})) {  // Dutch "school", "schooner"
      if (at(cur_ + 3, 2, {U"ER", U"EN"})) {
        add("X", "SK");
      } else {
        add("SK");
      }
    } else if (cur_ == 0 && !vowel(3) && get(3) != U'W') {
      add("X", "S");
    } else {
      add("X");
    }
    cur_ += 3;
    return;
  }
  add(at(cur_ + 2, 1, {U"I", U"E", U"Y"}) ? "S" : "SK");
  cur_ += 3;
}

void Encoder::letter_w() {
  if (at(cur_, 2, {U"WR"})) {
    add("R");
    cur_ += 2;
    return;
  }
  // Does not return: the later tests still run, and the last line normally moves past the W.
  if (cur_ == 0 && (vowel(cur_ + 1) || at(cur_, 2, {U"WH"}))) {
    // "Wasserman" against "Vasserman"; "Womo" against "Uomo".
    if (vowel(cur_ + 1)) {
      // "WASSERMAN" gives ASRM and FSRM, and the second equals the code of "VASSERMAN".
      add("A", "F");
    } else {
      add("A");
    }
  }
  // "Arnow" against "Arnoff".
  if ((cur_ == last_ && vowel(cur_ - 1)) || at(cur_ - 1, 5, {U"EWSKI", U"EWSKY", U"OWSKI", U"OWSKY"}) ||
      at(0, 3, {U"SCH"})) {
    // "ARNOW" gives ARN and ARNF, and the second equals the code of "ARNOFF".
    add("", "F");
    cur_ += 1;
    return;
  }
  if (at(cur_, 4, {U"WICZ", U"WITZ"})) {  // Polish "filipowicz"
    add("TS", "FX");
    cur_ += 4;
    return;
  }
  cur_ += 1;
}

}  // namespace

MetaphoneCodes double_metaphone(std::string_view word) { return Encoder(word).run(); }

}  // namespace velmorrith::repair
