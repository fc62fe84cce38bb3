/*
 * Words the notices a user reads when stored data was found empty, damaged, missing or out of
 * reach, and delivers them. The builders only compose text from the counts, paths and flags they
 * are given and touch no file, so the caller must have finished restoring or moving files before
 * the text says so. The result can go to tell(), which logs it and shows it in the running app, or
 * to tell_on_stop(), which prints it to stderr without needing an app.
 */
#include "base/notices.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/core.h>

#include "base/toasts.hpp"
#include "velmorrith/support/diag.hpp"

namespace velmorrith::desktop::base {

namespace fs = std::filesystem;

namespace {

// "on 2026-12-25 at 14:03 UTC": when an item was kept, in the words of a notice.
std::string when_kept(std::uint64_t kept_at_ms) {
  // Whole-number division drops the milliseconds and the format below drops the seconds, so
  // 1798207380000 and 1798207439999 both read 2026-12-25 at 14:03.
  const std::time_t seconds = static_cast<std::time_t>(kept_at_ms / 1000);
  std::tm tm{};
  // gmtime_r() fails when the year does not fit in tm_year. The empty result tells the caller to
  // leave the time out of its sentence.
  if (::gmtime_r(&seconds, &tm) == nullptr) return {};
  char text[64];
  // strftime() returns 0 when the text does not fit, and the buffer's content is then unspecified,
  // so it must not be returned. A four-digit year needs 26 characters and the ending null.
  if (std::strftime(text, sizeof text, "on %Y-%m-%d at %H:%M UTC", &tm) == 0) return {};
  return text;
}

std::string_view plural_of(std::string_view kind) {
  if (kind == "note") return "notes";
  if (kind == "screenshot") return "screenshots";
  return "conversations";
}

}  // namespace

Notice retrieval_found_empty(const support::SetAside& found) {
  return {std::string(kRetrievalFoundEmptyTitle),
          fmt::format("Velmorrith's search index ({}) was found empty, so the folders you had granted and what was "
                      "indexed from them are no longer known. Grant your folders again to search them. The empty file "
                      "is kept as {}.",
                      found.file.string(), found.aside.string())};
}

Notice sessions_found_empty(const support::SetAside& found) {
  return {std::string(kSessionsFoundEmptyTitle),
          fmt::format("Velmorrith's session history ({}) was found empty, so the sessions you saved and your practice "
                      "history could not be read. New sessions are saved as before. The empty file is kept as {}.",
                      found.file.string(), found.aside.string())};
}

// restored picks the title and the main sentence, left only the details. With 3 and 1 the text
// says that 3 items are back and 1 more kept file is left untouched; with 0 and 1 it explains how
// to get the items back; with 0 and 0 it says that no kept file was found, and folder goes unused.
Notice kept_list_damaged(std::size_t restored, std::size_t left, const fs::path& folder, const fs::path& damaged_list) {
  std::string text;
  if (restored > 0) {
    text = fmt::format(
        "The list of what you kept in this workspace was damaged, so Velmorrith rebuilt it from its copy: {} {} back "
        "and listed as before.",
        restored, restored == 1 ? "item is" : "items are");
    if (left > 0) {
      text += fmt::format(" {} more kept {} could not be matched to the list and {} left untouched in {}.", left,
                          left == 1 ? "file" : "files", left == 1 ? "is" : "are", folder.string());
    }
    text += fmt::format(" The damaged list is kept as {}.", damaged_list.string());
    return {std::string(kKeptListRebuiltTitle), std::move(text)};
  }
  if (left > 0) {
    text = fmt::format(
        "The list of what you kept in this workspace was damaged and its copy brought nothing back, so this workspace "
        "shows no kept items for now; new items are kept as usual. Nothing is deleted: {} kept {} {} left untouched "
        "in {}, and the damaged list is kept as {}. To see them again, quit Velmorrith and put back that folder from "
        "a backup, or, if your keyring was replaced, bring back the earlier one.",
        left, left == 1 ? "file" : "files", left == 1 ? "is" : "are", folder.string(), damaged_list.string());
  } else {
    text = fmt::format(
        "The list of what you kept in this workspace was damaged and no kept file was found beside it, so this "
        "workspace shows no kept items; new items are kept as usual. The damaged list is kept as {}.",
        damaged_list.string());
  }
  return {std::string(kKeptListLostTitle), std::move(text)};
}

// unlisted counts files renamed with an added ending, left those that could not be moved, and the
// two are told in separate sentences. copy_read matters only when restored is 0, where it tells a
// copy that brought nothing back from no copy at all.
Notice kept_list_missing(std::size_t restored, std::size_t unlisted, std::size_t left, bool copy_read,
                         const fs::path& folder) {
  const fs::path list = folder / "index.json";
  std::string kept;
  if (unlisted > 0) {
    kept = fmt::format(" {} kept {} could not be matched to the list and {} kept in {}, each under its name with "
                       "\".unlisted\" added.",
                       unlisted, unlisted == 1 ? "file" : "files", unlisted == 1 ? "is" : "are", folder.string());
  }
  if (left > 0) {
    kept += fmt::format(" {} kept {} could not be moved aside and {} left untouched in {}.", left,
                        left == 1 ? "file" : "files", left == 1 ? "is" : "are", folder.string());
  }
  if (restored > 0) {
    return {std::string(kKeptListRebuiltTitle),
            fmt::format("The list of what you kept in this workspace ({}) was missing, so Velmorrith rebuilt it from "
                        "its copy: {} {} back and listed as before.{}",
                        list.string(), restored, restored == 1 ? "item is" : "items are", kept)};
  }
  // The text below has a colon before this part and a new sentence after it, so something must
  // stand here even when both counts are 0. The rebuilt notice above can take an empty string.
  if (kept.empty()) kept = " the files that could not be read are kept aside and told of apart.";
  return {std::string(kKeptListLostTitle),
          fmt::format("The list of what you kept in this workspace ({}) was missing and {}, so this workspace shows no "
                      "kept items for now; new items are kept as usual. Nothing is deleted:{} To see them again, quit "
                      "Velmorrith and put back that folder from a backup, or, if your keyring was replaced, bring back "
                      "the earlier one.",
                      list.string(), copy_read ? "its copy brought nothing back" : "no copy of it was found", kept)};
}

std::string kept_item_unreadable_title(std::string_view kind) {
  return fmt::format("A kept {} could not be read", kind == "note" || kind == "screenshot" ? kind : "conversation");
}

Notice kept_items_unreadable(std::span<const UnreadableKept> items, const fs::path& folder) {
  if (items.size() == 1) {
    const UnreadableKept& item = items.front();
    const std::string kind(item.kind == "note" || item.kind == "screenshot" ? item.kind : "conversation");
    // Empty when the time cannot be formatted; the space before it is then dropped as well, which
    // leaves "you kept in this workspace".
    const std::string when = when_kept(item.kept_at_ms);
    return {kept_item_unreadable_title(kind),
            fmt::format("The {} you kept{}{} in this workspace could not be read: its file is damaged, so it is no "
                        "longer listed. Nothing is deleted: the file is kept as {}.",
                        kind, when.empty() ? "" : " ", when, item.aside.string())};
  }
  std::string what;
  // The fixed order here, not the order of items, sets the order in the text: a note, a
  // conversation and a note give "1 conversation, 2 notes". Kinds with no item are skipped.
  for (std::string_view kind : {std::string_view("conversation"), std::string_view("note"), std::string_view("screenshot")}) {
    std::size_t n = 0;
    for (const auto& item : items) n += item.kind == kind;
    if (n == 0) continue;
    if (!what.empty()) what += ", ";
    what += fmt::format("{} {}", n, n == 1 ? kind : plural_of(kind));
  }
  return {std::string(kKeptItemsUnreadableTitle),
          fmt::format("{} items you kept in this workspace ({}) could not be read: their files are damaged, so they are "
                      "no longer listed. Nothing is deleted: the files are kept in {}, each under its name with "
                      "\".unreadable\" added.",
                      items.size(), what, folder.string())};
}

Notice kept_copy_trouble(const fs::path& copy, const std::optional<fs::path>& in_the_way, std::error_code error) {
  // An error code of zero means the copy was saved after all, so this notice is only about what
  // was moved aside, and in_the_way should hold its path.
  if (!error) {
    return {std::string(kKeptCopyMendedTitle),
            fmt::format("Something stood where Velmorrith keeps the copy of your kept items list ({}), so the copy could "
                        "not be saved there. It is moved aside, kept as {}, and the copy is saved again.",
                        copy.string(), in_the_way.value_or(fs::path()).string())};
  }
  std::string text = fmt::format(
      "The copy of your kept items list ({}) could not be saved: {}. Your kept items are safe and listed as before, "
      "but if the list itself is damaged later, Velmorrith cannot rebuild it from this copy.",
      copy.string(), error.message());
  // Moving the obstacle aside and saving the copy are separate matters, so the save can fail with
  // something already moved; the user must then still learn where it is.
  if (in_the_way) text += fmt::format(" What stood in its place is kept as {}.", in_the_way->string());
  text += " Free some disk space or let Velmorrith write in that folder; the copy is saved again with your next change.";
  return {std::string(kKeptCopyNotWrittenTitle), std::move(text)};
}

Notice originals_list_damaged(const fs::path& folder, const fs::path& damaged_list) {
  return {std::string(kOriginalsListDamagedTitle),
          fmt::format("The list of the original files kept on this computer for offline use in this workspace was "
                      "damaged, so Velmorrith starts it afresh: a document you open is fetched again when it is needed. "
                      "Nothing is deleted: the damaged list is kept as {} and the cached files stay in {}.",
                      damaged_list.string(), folder.string())};
}

Notice originals_unreadable(std::span<const fs::path> asides) {
  // asides must not be empty, since the text for several files takes front(). It names only the
  // parent folder of the first path, so all paths have to lie in one folder.
  if (asides.size() == 1) {
    return {std::string(kOriginalsUnreadableTitle),
            fmt::format("A document kept on this computer for offline use could not be read: its file is damaged, so "
                        "Velmorrith no longer uses it and fetches the document again when it is needed. Nothing is "
                        "deleted: the file is kept as {}.",
                        asides.front().string())};
  }
  return {std::string(kOriginalsUnreadableTitle),
          fmt::format("{} documents kept on this computer for offline use could not be read: their files are damaged, "
                      "so Velmorrith no longer uses them and fetches each again when it is needed. Nothing is deleted: "
                      "the files are kept in {}, each under its name with \".unreadable\" added.",
                      asides.size(), asides.front().parent_path().string())};
}

Notice aside_set_list_damaged(const fs::path& damaged_list) {
  // The folder is taken from the list's path, so the damaged list must still lie inside the set it
  // describes: for /kept/set/list.bad the text names /kept/set.
  const fs::path set = damaged_list.parent_path();
  return {std::string(kAsideSetListDamagedTitle),
          fmt::format("What was kept in this workspace under an earlier keyring and set aside in {} can no longer come "
                      "back by itself: the list of those items is damaged. Nothing is deleted: the files stay in that "
                      "folder and the damaged list is kept as {}. To get them back, quit Velmorrith and put back that "
                      "folder from a backup.",
                      set.string(), damaged_list.string())};
}

Notice kept_set_aside_by_key() {
  return {std::string(kKeptSetAsideTitle),
          "Your keyring has changed, so what you kept earlier in this workspace cannot be opened now. It is set aside "
          "untouched and comes back when the earlier keyring does. You can keep new items meanwhile."};
}

Notice kept_back_by_key(bool meanwhile_set_aside) {
  std::string text = "Your earlier keyring is back, so what you kept earlier in this workspace can be opened again.";
  // Without this sentence the user would miss the newer items with no hint that they come back
  // with the other keyring.
  if (meanwhile_set_aside) {
    text += " What you kept meanwhile is set aside untouched and comes back when that keyring does.";
  }
  return {std::string(kKeptBackTitle), std::move(text)};
}

// cause stands in parentheses inside a sentence, so it should be a short phrase without a full
// stop.
Notice update_prefs_reset(const fs::path& file, const std::optional<fs::path>& aside, std::string_view cause) {
  std::string text = fmt::format(
      "Velmorrith's update preferences ({}) could not be read ({}), so they are back to the default: updates install "
      "by themselves when Velmorrith closes. If you had turned automatic installs off, turn them off again.",
      file.string(), cause);
  if (aside) text += fmt::format(" The damaged file is kept as {}.", aside->string());
  return {std::string(kUpdatePrefsResetTitle), std::move(text)};
}

void tell(platform::shell::App& app, Notice notice) {
  // The log line comes first because the next line moves the text out of notice. The text is
  // passed as an argument, not as the format, so braces in a path stay as they are.
  support::diag("DS-01", "{}", notice.text);
  show_notice(app, std::move(notice.title), std::move(notice.text));
}

void tell_on_stop(const Notice& notice) {
  std::fprintf(stderr, "%s: %s\n", notice.title.c_str(), notice.text.c_str());
  // Pushes the text out before the caller goes on to stop the program, even if stderr has been
  // given a buffer.
  std::fflush(stderr);
}

}  // namespace velmorrith::desktop::base
