#include "DLLExport/FlatHandles.h"

#include "Network/HandlerCalls.h"

namespace FlatInterface
{
LentHandler::LentHandler(ElementHandlerBase& handler, const HTTPServer* server)
    : m_handle(HandleTable::Add(typeid(ElementHandlerBase), &handler)),
      m_call(server != nullptr ? std::make_shared<HandlerCalls::Call>(*server, handler) : nullptr)
{
}

LentHandler::~LentHandler()
{
    HandleTable::End(m_handle, typeid(ElementHandlerBase), [call = m_call](void*) {});
}

AddonCS& NamedAddon(const void* handle, std::optional<AddonBase::UseScope>& use)
{
    if (handle == nullptr)
        ThrowNull("add-on handle");
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    // In use before a delete can come between.
    const HandleTable::Use found =
        HandleTable::Find(handle, {&typeid(AddonCS)}, &miss, [&](void* object, const std::type_info&)
                          { use.emplace(*static_cast<AddonCS*>(object), AddonBase::UseKind::Host); });
    if (!found)
        ThrowMiss(miss, DeletedAddonText);
    return *static_cast<AddonCS*>(found.Get());
}

void DeleteAddon(const void* handle, std::initializer_list<const std::type_info*> deleted)
{
    if (handle == nullptr)
        return;
    // Never waits: a thread inside the add-on may wait for this one.
    AddonCS* addon = HandleTable::Remove<AddonCS>(handle, false);
    if (addon == nullptr)
    {
        HandleTable::Miss miss = HandleTable::Miss::Unknown;
        HandleTable::Find(handle, deleted, &miss);
        if (miss == HandleTable::Miss::Ended)
            return; // going already
        ThrowMiss(miss, DeletedAddonText);
    }
    // In use (a callback of it running, on any thread): it goes once the last use ends.
    if (addon->RequestDeletion() == AddonBase::DeleteRequest::Now)
        delete addon;
}
} // namespace FlatInterface
