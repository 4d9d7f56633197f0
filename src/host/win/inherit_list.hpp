#pragma once
// Windows only: limits what a child started with handle inheritance gets to
// the handles it is meant to have. Without it the child gets a copy of every
// inheritable handle the whole process holds at that instant (pipes of other
// children, files being saved, sockets) and can keep them open.

#include <windows.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace tarnevo::host::win {

class InheritList {
public:
    // Each handle must be inheritable itself.
    static Result<InheritList> create(std::vector<HANDLE> handles);

    InheritList(InheritList&&) noexcept = default;
    InheritList& operator=(InheritList&&) = delete;
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList();

    // For STARTUPINFOEXW::lpAttributeList, with EXTENDED_STARTUPINFO_PRESENT.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_.get(); }

private:
    InheritList() = default;

    struct Delete {
        void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const;
    };

    // The attribute list points into `handles_` rather than copying it, so
    // both live on the heap and stay put when the object moves.
    std::vector<HANDLE> handles_;
    std::unique_ptr<char[]> storage_;
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, Delete> list_;
};

}  // namespace tarnevo::host::win
