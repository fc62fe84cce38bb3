/*
 * Supplies the tables that language_gate.cpp matches against. The stop-word lists feed one tally
 * of English against foreign words, in which the foreign lists act as a single set. The Japanese
 * lists are tried in a fixed order, so an entry's effect depends on which list holds it: the か
 * tests run after the acknowledgements but before the request and statement endings. A request
 * ending such as てほしいです therefore wins over the plainer です in the statement list.
 */
#pragma once
// Word lists of the language gates. Stop words are lower-case whole words; the Japanese lists
// are exact character sequences.

#include <string_view>

namespace velmorrith::language_gate::lists {

// Looked up before the foreign lists, and one hit is enough to keep a sentence English. Adding a
// spelling that another language shares has a cost: "was", now only in the German list, would turn
// every German sentence containing it into an English one.
inline constexpr std::string_view kEnglishStopWords[] = {
    "the",   "is",    "are",   "were",  "be",    "been",  "being", "does",    "did",     "what",   "which",  "who",
    "whom",  "whose", "when",  "where", "why",   "how",   "can",   "could",   "should",  "would",  "will",   "shall",
    "may",   "might", "must",  "of",    "at",    "to",    "for",   "from",    "with",    "by",     "about",  "and",
    "or",    "not",   "if",    "this",  "that",  "these", "those", "it",      "its",     "my",     "our",    "your",
    "their", "we",    "i",     "you",   "they",  "he",    "she",   "there",   "many",    "much",   "has",    "have",
    "had",   "after", "before", "than", "any",   "all",   "into",  "over",    "under",   "between", "without", "within"};

// Words are split at non-letters, so the elided forms "l", "d" and "qu" stand as entries of their
// own: "d'eau" arrives as "d" and "eau". "la", "de", "un" and "que" appear only here, yet they
// count for Spanish too.
inline constexpr std::string_view kFrenchStopWords[] = {
    "le",   "la",    "les",  "des",   "du",    "de",     "est",     "sont",    "une",      "un",
    "et",   "pour",  "dans", "avec",  "sans",  "quel",   "quelle",  "quels",   "quelles",  "combien",
    "comment", "pourquoi", "quand", "ou", "où", "qui", "que", "qu", "ce", "cette",
    "il",   "elle",  "nous", "vous",  "ils",   "mon",    "ma",      "mes",     "notre",    "votre",
    "leur", "au",    "aux",  "sur",   "par",   "pas",    "ne",      "l",       "d"};

// Question words are listed with and without accents, so "como" scores like "cómo". "Dónde está la
// base" scores three: two from this list and "la" from the French one.
inline constexpr std::string_view kSpanishStopWords[] = {
    "el",     "los",     "las",     "es",      "cual",    "cuál",   "cuales", "cuáles", "cuando", "cuándo",
    "cuanto", "cuánto",  "cuantos", "cuántos", "cuantas", "cuántas", "como",  "cómo",   "qué",    "quien",
    "quién",  "donde",   "dónde",   "por",     "para",    "del",    "al",     "una",    "unos",   "unas",
    "y",      "en",      "con",     "sin",     "se",      "lo",     "mi",     "mis",    "su",     "sus",
    "nuestro", "nuestra", "está",   "esta",    "hay",     "tiene"};

// Holds what the French and Spanish lists lack for these two languages; "por", "para" and "con"
// are already covered there. "Qual é o nome" scores three.
inline constexpr std::string_view kPortugueseItalianStopWords[] = {
    "o",    "os",    "da",    "um",    "é",     "em",     "na",     "di",     "è",      "dos",    "das",
    "uma",  "com",   "sem",   "nos",   "meu",   "seu",    "sua",    "gli",    "dei",    "uno",    "che",
    "nel",  "são",   "qual",  "onde",  "sono",  "come",   "dove",   "alla",   "quais",  "minha",  "della",
    "delle", "quale", "quali", "nella", "quanto", "quanti", "quantos", "quantas", "perché"};

// Some entries are English words as well, such as "die" and "was". They do little harm because a
// sentence needs two foreign hits and no English stop word. "des" is also in the French list, but
// a word adds at most one to the tally.
inline constexpr std::string_view kGermanStopWords[] = {
    "der",  "die",   "das",    "den",   "dem",   "des",   "ein",   "eine",  "einen",  "einem", "einer",
    "ist",  "sind",  "wie",    "viele", "viel",  "was",   "wann",  "wo",    "warum",  "welche", "welcher",
    "welches", "wer", "und",   "oder",  "mit",   "für",   "nicht", "kein",  "keine",  "von",   "zu",
    "im",   "auf",   "bei",    "nach",  "wird",  "werden", "kann", "können", "mein",  "unser", "ihr",
    "bis",  "sich",  "auch",   "nur",   "wenn",  "als",   "dass",  "über",  "aus",    "zwischen", "noch"};

// Romanised spellings only, since Devanagari text is already caught by the script count. Variants
// such as "kyu", "kyun" and "kyon" are separate entries. "Yeh function kya karta hai" scores
// three.
inline constexpr std::string_view kHindiStopWords[] = {
    "ka",    "ki",    "ke",    "kya",   "kyu",   "kyun",  "kyon",  "hai",   "hain",  "tha",   "thi",
    "mein",  "ko",    "kitne", "kitna", "kitni", "kis",   "kaun",  "kab",   "kaise", "kahan", "karta",
    "karti", "karte", "karna", "karein", "hota", "hoti",  "hote",  "aur",   "nahi",  "nahin", "bhi",
    "toh",   "wala",  "wali",  "liye",  "raha",  "rahi",  "sakta", "sakte", "tak"};

// Contained anywhere.
inline constexpr std::string_view kJapanesePleasantries[] = {
    "よろしくお願い", "宜しくお願い", "ありがとう", "失礼します", "失礼いたします", "失礼致します",
    "お疲れ様",       "お疲れさま",   "はじめまして", "初めまして", "と申します"};

// Endings.
inline constexpr std::string_view kJapaneseCourtesyRequests[] = {
    "お待ちください", "お待ち下さい",   "おかけください", "お掛けください",
    "ご了承ください", "ご安心ください", "ご注意ください", "お気をつけください"};

// Whole text.
inline constexpr std::string_view kJapaneseAcknowledgements[] = {"そうか", "そっか", "そうですか", "そうでしたか"};

// Endings.
inline constexpr std::string_view kJapaneseRequestEndings[] = {
    "ください",       "下さい",         "をお願いします", "をお願い致します", "をお願いいたします",
    "をお願いできますか", "てほしい",   "てほしいです",   "て欲しい",         "て欲しいです",
    "てもらえる",     "教えて",         "聞かせて",       "話して",           "説明して",
    "ばどうぞ",       "たいのですが",   "たいんですが",   "たいのですけど",   "たいんですけど",
    "たいのですけれども"};

// Contained anywhere.
inline constexpr std::string_view kJapaneseQuestionWords[] = {
    "何", "なに", "なん", "どう", "どの", "どこ", "どちら", "どれ", "どんな",
    "いつ", "なぜ", "何故", "誰", "だれ", "いくら", "いくつ", "いかが"};

// Endings.
inline constexpr std::string_view kJapaneseStatementEndings[] = {"ます", "ました", "ません", "ませんでした", "です",
                                                                 "でした", "ね",   "よ",     "ございます", "おります"};

// Endings.
inline constexpr std::string_view kJapanesePlainEndings[] = {"だ", "である", "た", "ている"};

}  // namespace velmorrith::language_gate::lists
