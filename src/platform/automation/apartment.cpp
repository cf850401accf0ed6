// Per-thread initialisation counting and the process's multithreaded
// apartment, which exists while at least one thread is initialised into it.
#include "platform/automation/apartment.h"

#include <atomic>

namespace tunelink::automation {

namespace {

enum class Model { None, Multithreaded, Apartment };

struct ThreadState {
  Model model = Model::None;
  unsigned count = 0;
};

thread_local ThreadState thread_state;
std::atomic<unsigned> mta_members{0};

}  // namespace

HRESULT CoInitializeEx(void* reserved, std::uint32_t flags) {
  if (reserved != nullptr) return E_INVALIDARG;
  if ((flags & ~(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) != 0) return E_INVALIDARG;
  Model wanted = (flags & COINIT_APARTMENTTHREADED) != 0 ? Model::Apartment : Model::Multithreaded;
  ThreadState& state = thread_state;
  if (state.count > 0) {
    if (state.model != wanted) return RPC_E_CHANGED_MODE;
    ++state.count;
    return S_FALSE;
  }
  state.model = wanted;
  state.count = 1;
  if (wanted == Model::Multithreaded) mta_members.fetch_add(1);
  return S_OK;
}

void CoUninitialize() {
  // An unbalanced call on a thread that is not initialised does nothing.
  ThreadState& state = thread_state;
  if (state.count == 0) return;
  if (--state.count > 0) return;
  if (state.model == Model::Multithreaded) mta_members.fetch_sub(1);
  state.model = Model::None;
}

HRESULT apartment_check() {
  if (thread_state.count > 0 || mta_members.load() > 0) return S_OK;
  return CO_E_NOTINITIALIZED;
}

}  // namespace tunelink::automation
