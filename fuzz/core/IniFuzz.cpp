// Any file content: every read and a few writes must work without a crash.
#include "app/IniFile.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qrvl-fuzz-ini-" + std::to_string(::getpid()) + ".ini");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    qrvl::IniFile ini(path, false);
    std::vector<std::string> sections, keys, values;
    ini.ReadSections(sections);
    for (const auto& s : sections) {
        ini.ReadSection(s, keys);
        ini.ReadSectionValues(s, values);
        for (const auto& k : keys)
            (void)ini.ReadString(s, k, "");
    }
    try {
        ini.WriteString("MD5", "textures\\a.dds", "0123456789ABCDEF0123456789ABCDEF");
        if (!sections.empty()) {
            ini.WriteString(sections.front(), "k", "v");
            if (!keys.empty())
                ini.DeleteKey(sections.back(), keys.front());
            ini.EraseSection(sections.back());
        }
    } catch (const qrvl::IniError&) {
        // A name read from the file may not be writable back; that is a clean refusal.
    }
    return 0;
}
