/*
 * Builds a process attribute list with one entry, the handles a child may inherit. The object owns
 * both the list's memory and the handle array it refers to.
 */
#include "host/win/inherit_list.hpp"

#include "host/os_error.hpp"

namespace tarnevo::host::win {

void InheritList::Delete::operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
}

Result<InheritList> InheritList::create(std::vector<HANDLE> handles) {
    InheritList inherit;
    // Stored before the list is built, because the list keeps this array's address.
    inherit.handles_ = std::move(handles);
    SIZE_T size = 0;
    // Fails by design, with the size the list needs.
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    inherit.storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(inherit.storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail(last_os_error_text());
    // Owned only once initialised, so an earlier failure never runs the deleter on raw memory.
    inherit.list_.reset(list);
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.handles_.data(),
                                     sizeof(HANDLE) * inherit.handles_.size(), nullptr, nullptr)) {
        return fail(last_os_error_text());
    }
    return inherit;
}

InheritList::~InheritList() = default;

}  // namespace tarnevo::host::win
