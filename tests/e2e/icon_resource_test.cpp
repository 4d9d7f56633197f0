// The icon Windows shows for TarnevoCafe.exe is the icon the client serves:
// the executable's icon group lists the same images, byte for byte, as the
// ICO file. Windows only: it reads the built executable's resources.
#ifdef _WIN32

#include "api/embedded.hpp"
#include "host/paths.hpp"
#include "support/client_under_test.hpp"
#include "support/icon_file.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <type_traits>

namespace tarnevo {
namespace {

struct FreeModule {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, FreeModule>;

// A resource's bytes, which stay valid while the module is loaded; none when
// the module has no such resource.
std::optional<std::string_view> find_resource(HMODULE module, LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return std::nullopt;
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes) return std::nullopt;
    return std::string_view(static_cast<const char*>(bytes), SizeofResource(module, found));
}

struct IconGroups {
    int count = 0;
    LPCWSTR first = nullptr;  // kept only when it is a number: a name's text lives only in the call
};

BOOL CALLBACK count_group(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR context) {
    auto& groups = *reinterpret_cast<IconGroups*>(context);
    if (groups.count++ == 0 && IS_INTRESOURCE(name)) groups.first = name;
    return TRUE;
}

TEST(ExecutableIcon, ListsTheServedIconsImagesByteForByte) {
    const std::string exe = test::built_path(TARNEVO_CLIENT_EXE);
    // As data only: nothing of the program runs.
    Module module(LoadLibraryExW(host::path_from_utf8(exe).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(module) << exe << ": error " << GetLastError();

    // The shell shows the first icon group; there is to be no other.
    IconGroups groups;
    EnumResourceNamesW(module.get(), RT_GROUP_ICON, count_group, reinterpret_cast<LONG_PTR>(&groups));
    ASSERT_EQ(groups.count, 1);
    ASSERT_NE(groups.first, nullptr) << "the icon group has a name instead of a number";
    const std::optional<std::string_view> group_bytes =
        find_resource(module.get(), RT_GROUP_ICON, groups.first);
    ASSERT_TRUE(group_bytes);

    const std::vector<test::IconGroupEntry> group = test::read_icon_group(*group_bytes);
    const std::vector<test::IconImage> served = test::read_ico(embedded::FAVICON_ICO);
    ASSERT_EQ(group.size(), served.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "image " << i << ", " << served[i].format.width << " pixels");
        EXPECT_EQ(group[i].format, served[i].format);
        const std::optional<std::string_view> image =
            find_resource(module.get(), RT_ICON, MAKEINTRESOURCEW(group[i].id));
        ASSERT_TRUE(image) << "no icon image " << group[i].id;
        EXPECT_EQ(group[i].size, image->size());
        // Compared whole but not printed: a 256-pixel image is kilobytes.
        EXPECT_TRUE(*image == served[i].bytes)
            << "the executable's image (" << image->size() << " bytes) differs from the served one ("
            << served[i].bytes.size() << " bytes)";
    }
}

}  // namespace
}  // namespace tarnevo

#endif  // _WIN32
