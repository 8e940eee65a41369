#pragma once

// Where the project can be reached: the addresses the about box shows and opens, and the
// default address of the shared exclusion list. Kept here and nowhere else.
//
// The project has no server of its own yet, so the addresses use the reserved ".example"
// domain: nothing outside the project can answer for them. A packager or user points the
// exclusion list elsewhere with "BaseListUrl" in settings.ini.

namespace qrvl {

// The remote base list (qrvl.ini); settings.ini's "BaseListUrl" overrides it.
inline constexpr const char* kDefaultBaseListUrl = "https://quarvell.example/exclusions/qrvl.ini";

// The about box's download-page link and the maker's mail address.
inline constexpr const char* kDownloadPageUrl = "https://quarvell.example/download";
inline constexpr const char* kMakerMailAddress = "team@quarvell.example";

// The about box's fixed credit line and contact line (never translated).
inline constexpr const char* kCreditLine = "\xC2\xA9 Quarvell team";
inline constexpr const char* kContactLine = "#qrvl";

} // namespace qrvl
