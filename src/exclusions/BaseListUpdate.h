#pragma once

// The base-list update without its HTTP request: which answers may replace
// exclusions_base.txt, the revision rules, and what the user is told. The window sends the
// request (Qt Network) and hands the answer to FinishBaseListUpdate.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qrvl {

// The request's limits: the program's own (the window's Timeout timer) and the client's.
inline constexpr int kBaseListTimeoutMs = 10000;
inline constexpr int kBaseListClientTimeoutMs = 30000;
inline constexpr int kBaseListMaxRedirects = 5;
// A base list is a few kilobytes; anything near this size is not one.
inline constexpr std::size_t kMaxBaseListBytes = std::size_t { 1 } << 20;

// The request's fixed headers.
inline constexpr const char* kBaseListUserAgent = "Mozilla/4.0 (compatible; ICS)";
inline constexpr const char* kBaseListAccept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";

// English texts of the update, shown through Translate.
inline constexpr const char* kUpdatingExclusionsText = "Updating exclusions...";
inline constexpr const char* kPleaseWaitText = "Please wait...";
inline constexpr const char* kUpToDateText = "Exclusions are up-to-date";
inline constexpr const char* kUpdatedText = "Exclusions were updated to revision: ";
inline constexpr const char* kUpdateErrorText = "Some error occured!";
inline constexpr const char* kUpdateTimeoutText = "Request timeout, update failed";
inline constexpr const char* kServerErrorText = "Update failed, the server answered with an error: ";
inline constexpr const char* kEmptyAnswerText = "Update failed, the server sent nothing";
inline constexpr const char* kNotABaseListText = "Update failed, the answer is not an exclusion list";
inline constexpr const char* kAnswerTooLargeText = "Update failed, the answer is larger than 1 MiB";
inline constexpr const char* kBadAddressText
    = "Update failed, the address of the exclusion list is not valid: ";
inline constexpr const char* kSaveListFailedText = "Failed to save the exclusion list: ";
inline constexpr const char* kBadMaskAnswerText
    = "Update failed, the answer holds a malformed mask and the stored list was kept: ";
inline constexpr const char* kNotTextAnswerText
    = "Update failed, the answer is not text and the stored list was kept: ";

// The revision of a received list: its whole first line, without leading and trailing
// blanks and control characters (so a revision of one or two characters reads as its
// first two bytes did). Safe on any bytes.
std::string RemoteRevision(std::string_view body);

// The revision of the stored list: the first line of the file, untrimmed (byte-order mark
// detection as for the user lists). Empty when the file is missing, unreadable or empty.
std::string LocalRevision(const std::filesystem::path& file);

// Whether a received body may become the stored list.
enum class BaseListBodyCheck {
    Sound,
    Empty,
    TooLarge, // over kMaxBaseListBytes
    NotABaseList, // neither a "DDS" nor a "NIF" section
};
BaseListBodyCheck CheckBaseListBody(std::string_view body);

// The first line of a sound body that no run could use, or nothing: a line with control
// characters (binary garbage), or a mask of the DDS or NIF section, as the store reads
// them (exclude1, exclude2, ... up to the first missing one), that does not compile.
struct BaseListFault {
    bool notText = false;
    std::size_t line = 0; // 1-based; 0 when the store's key was not found on a line
    std::string reason;   // the mask's error, English
};
std::optional<BaseListFault> FindBaseListFault(std::string_view body);

// How the request ended, as the window's client saw it.
struct BaseListAnswer {
    enum class End {
        Completed, // the server answered; httpStatus and body hold its answer
        TimedOut, // aborted by the program's time limit, which has told the user
        TooLarge, // aborted while receiving more than kMaxBaseListBytes
        Failed, // no answer: connection, TLS, redirect or protocol failure
    };
    End end = End::Failed;
    int httpStatus = 0;
    std::string body;
};

// What the update did and what to tell the user.
struct BaseListUpdateResult {
    enum class Outcome { Updated, UpToDate, Refused, SaveFailed, Failed, TimedOut };
    Outcome outcome = Outcome::Failed;
    std::string text; // English, for Translate; empty: nothing to show
    std::string suffix; // shown after the translated text, untranslated
};

// The completion event without its window: checks the answer, compares the revisions and,
// when they differ, replaces `file` atomically with the body byte for byte. Only
// Outcome::Updated changed the file; the caller then re-opens the store over it.
BaseListUpdateResult FinishBaseListUpdate(const BaseListAnswer& answer, const std::filesystem::path& file);

} // namespace qrvl
