/*
 * Runs the life cycle of the manager of one catalog object, and keeps a registry of such managers.
 * Open goes from DoOpen to DoPrepare to DoOpenReferences and counts users and references. Close
 * undoes these steps once the last user leaves, unless the keep-open flag holds the manager open.
 * Guard flags make nested Open or Close calls only count. The registry finds a manager through the
 * handle stored in its catalog object and owns the managers it holds; GetManager, ReleaseManager,
 * TakeIdleManager and AdoptManager move them in and out.
 */
#include "storage/tables/schema_object_manager.h"

#include <exception>
#include <stdexcept>

#include "foundation/locks/lockable.h"
#include "metadata/catalog/tables.h"
#include "storage/rows/execution_seam.h"
#include "storage/tables/table_environment.h"

namespace brn {

namespace {

// Sets a guard flag for the duration of a scope.
class FlagScope {
 public:
  // The destructor lowers the flag on every exit, exceptions included, so a throwing DoOpen or
  // close step cannot leave opening or closing stuck true, which would turn every later Open or
  // Close into a no-op.
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

// Runs step, keeping its error in first unless an earlier step failed
// already (then the later error is dropped: the first one passes on).
template <typename Step>
void runStep(std::exception_ptr& first, Step step) {
  // Catching here lets every later cleanup step still run after one fails; callers rethrow the
  // kept error once all steps have run.
  try {
    step();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TBRNSchemaObjectManager

TBRNSchemaObjectManager::TBRNSchemaObjectManager(TBRNTableEnvironment& Environment,
                                                 TBRNPrivilegedSchemaObject* CatalogObject)
    : environment(Environment),
      catalogObject(CatalogObject),
      context(Environment.CreateEvaluationContext()) {
  // The context is made in the initializer list before these checks, so a missing context is only
  // detected here.
  if (CatalogObject == nullptr) throw std::invalid_argument("schema-object manager without object");
  if (!context) throw std::logic_error("the environment made no evaluation context");
}

TBRNSchemaObjectManager::~TBRNSchemaObjectManager() = default;

void TBRNSchemaObjectManager::Rebind(TBRNPrivilegedSchemaObject* CatalogObject) {
  // Rebinding while counted or open would strand the counts and the held locks of the former
  // object.
  if (open || opening || closing || userCount > 0 || referenceCount > 0)
    throw std::logic_error("a schema-object manager in use cannot change its object");
  // What a former object's evaluations left in the context goes with it;
  // a manager bound to none evaluates nothing until it is bound again.
  if (CatalogObject != nullptr) {
    // The new context is made before anything is assigned, so a failure leaves the manager bound
    // to its former object and context.
    std::unique_ptr<TBRNEvaluationContext> made = environment.CreateEvaluationContext();
    if (!made) throw std::logic_error("the environment made no evaluation context");
    context = std::move(made);
  }
  catalogObject = CatalogObject;
  prepared = false;
  keepOpen = false;
  savedKeepOpen = false;
  exclusiveLockKept = nullptr;
}

TBRNExpressionEvaluator& TBRNSchemaObjectManager::GetEvaluator() const {
  return environment.GetEvaluator();
}

// Tests the lock's bit in the mask of locks the catalog object holds.
bool TBRNSchemaObjectManager::holdsLock(uint8_t lockType) const {
  return (catalogObject->GetHeldLocks() & LockTypeBit(lockType)) != 0;
}

void TBRNSchemaObjectManager::ForceClose() {
  keepOpen = false;
  Close(true, true);
}

// A failed prepare undoes itself and closes the manager (closeNow clears open), so Open never
// leaves a manager open but unprepared after an error.
void TBRNSchemaObjectManager::prepareOrClose() {
  try {
    DoPrepare();
  } catch (...) {
    try {
      DoUnprepare();
    } catch (...) {  // the preparing error passes on
    }
    prepared = false;
    try {
      closeNow();
    } catch (...) {  // likewise
    }
    throw;
  }
  prepared = true;
}

// A call made while opening is already in progress does nothing but count a user, and only if open
// was already set. For a closed manager, Open(true) runs DoOpen, then the prepare, then the
// references, and ends with referenceCount 1 and userCount 1.
void TBRNSchemaObjectManager::Open(bool WithReferences) {
  if (!opening) {
    FlagScope guard(opening);
    if (!open) {
      // Read anew at each fresh open, so ForceClose's keepOpen=false lasts only until the next
      // open.
      keepOpen = GetKeepOpen();
      try {
        DoOpen();
      } catch (...) {
        try {
          closeNow();
        } catch (...) {  // the opening error passes on
        }
        throw;
      }
      open = true;
      prepareOrClose();
    } else if (userCount == 0) {
      // An idle manager may have missed other sessions' changes; inside a
      // transaction the files are this session's own.
      if (!catalogObject->IsInTransaction()) {
        DoRefresh();
        // While an Exclusive lock is held, the manager no longer stays open after its last user.
        keepOpen = keepOpen && !holdsLock(ltExclusive);
      }
      // Close unprepares at zero users but may stay open through keepOpen, so the next Open
      // prepares again.
      if (!prepared) prepareOrClose();
    }
    if (WithReferences) {
      DoOpenReferences();
      ++referenceCount;
    }
  }
  // Runs after the guard is gone; a failed open rethrows before this line, so a failure adds no
  // user.
  if (open) ++userCount;
}

void TBRNSchemaObjectManager::Close(bool Force, bool WithReferences) {
  // Not re-entered, and a manager that is not open has nothing to release.
  if (closing || !open) return;
  FlagScope guard(closing);
  // The count stops at zero, so extra Close calls cannot drive it negative.
  if (userCount > 0) --userCount;
  std::exception_ptr first;
  if (WithReferences && referenceCount > 0) {
    --referenceCount;
    runStep(first, [&] { DoCloseReferences(); });
  }
  // With userCount 2, Close(false) leaves 1 and changes nothing else; the next Close reaches 0,
  // runs DoUnprepare, then closes unless keepOpen is set.
  if ((Force || userCount == 0) && prepared) {
    runStep(first, [&] { DoUnprepare(); });
    prepared = false;
  }
  if (Force || (userCount == 0 && !keepOpen)) runStep(first, [&] { closeNow(); });
  if (first) std::rethrow_exception(first);
}

// The pointer is set only while Close runs, so closeNow reports a held Exclusive lock through
// LockKept instead of releasing it; LockKept is not written otherwise.
void TBRNSchemaObjectManager::CloseKeepingExclusiveLock(bool Force, bool WithReferences,
                                                        bool& LockKept) {
  exclusiveLockKept = &LockKept;
  try {
    Close(Force, WithReferences);
  } catch (...) {
    exclusiveLockKept = nullptr;
    throw;
  }
  exclusiveLockKept = nullptr;
}

// The lock release runs even when DoClose fails, and the counts and the open flag are reset in any
// case.
void TBRNSchemaObjectManager::closeNow() {
  std::exception_ptr first;
  runStep(first, [&] { DoClose(); });
  runStep(first, [&] {
    // Exclusive is checked first, so each close releases at most one lock, the strongest held.
    if (holdsLock(ltExclusive) && exclusiveLockKept != nullptr)
      *exclusiveLockKept = true;
    else if (holdsLock(ltExclusive))
      environment.UnlockObject(catalogObject, ltExclusive);
    else if (holdsLock(ltShared))
      environment.UnlockObject(catalogObject, ltShared);
  });
  userCount = 0;
  open = false;
  if (first) std::rethrow_exception(first);
}

void TBRNSchemaObjectManager::CheckPrivilege(int32_t Kind, const std::string& StatementName) {
  environment.CheckPrivilege(catalogObject, Kind, StatementName);
}

void TBRNSchemaObjectManager::LockObject(uint8_t LockType) {
  // ltNone means no lock: nothing to take or release.
  if (LockType == ltNone) return;
  // The Shared lock a kept-open idle manager still holds would make its own
  // Exclusive lock fail.
  if (LockType == ltExclusive && open && keepOpen && userCount == 0 && holdsLock(ltShared))
    environment.UnlockObject(catalogObject, ltShared);
  environment.LockObject(catalogObject, LockType);
}

void TBRNSchemaObjectManager::UnlockObject(uint8_t LockType) {
  if (LockType == ltNone) return;
  environment.UnlockObject(catalogObject, LockType);
}

// ---------------------------------------------------------------------------
// TBRNSchemaObjectManagers

TBRNSchemaObjectManagers::TBRNSchemaObjectManagers(TBRNTableEnvironment& Environment)
    : environment(Environment) {}

// A destructor must not throw, so an error from closing the managers is dropped.
TBRNSchemaObjectManagers::~TBRNSchemaObjectManagers() {
  try {
    Clear();
  } catch (...) {  // see the declaration
  }
}

// The handle list is made on first use, sized from GetCapacity.
TBRNHandleObjects& TBRNSchemaObjectManagers::handles() {
  if (!managers) managers = std::make_unique<TBRNHandleObjects>(GetCapacity(), false);
  return *managers;
}

TBRNSchemaObjectManager* TBRNSchemaObjectManagers::findManager(
    const TBRNPrivilegedSchemaObject* CatalogObject) const {
  // The stored handle is only a hint: it must be valid and in use, and the manager found must
  // point back at this object, so a stale or reused handle yields nullptr.
  const int32_t handle = CatalogObject->ManagerHandle;
  if (!managers || handle == 0 || !managers->IsValidHandle(handle) ||
      !managers->IsHandleUsed(handle))
    return nullptr;
  auto* manager = static_cast<TBRNSchemaObjectManager*>(managers->FindObject(handle));
  return manager != nullptr && manager->GetCatalogObject() == CatalogObject ? manager : nullptr;
}

TBRNSchemaObjectManager* TBRNSchemaObjectManagers::GetManager(
    TBRNPrivilegedSchemaObject* CatalogObject) {
  if (CatalogObject == nullptr) throw std::invalid_argument("no catalog object");
  if (TBRNSchemaObjectManager* manager = findManager(CatalogObject)) return manager;
  // If AddObject throws, the unique_ptr still frees the new manager; after registration the
  // registry holds it and the returned pointer does not own it.
  std::unique_ptr<TBRNSchemaObjectManager> manager = CreateManager(CatalogObject);
  if (!manager) throw std::logic_error("CreateManager made no manager");
  handles().AddObject(manager.get(), false);
  CatalogObject->ManagerHandle = manager->Handle;
  return manager.release();
}

TBRNSchemaObjectManager* TBRNSchemaObjectManagers::OpenManager(
    TBRNPrivilegedSchemaObject* CatalogObject, uint8_t LockType) {
  TBRNSchemaObjectManager* manager = GetManager(CatalogObject);
  try {
    // A manager that is already opening is entered again without taking a lock, so only its user
    // count changes.
    if (manager->GetOpening()) {
      manager->Open(true);
    } else {
      // True when the lock was not held before this call, so a failed open releases only a lock
      // that this call took.
      const bool locked = (CatalogObject->GetHeldLocks() & LockTypeBit(LockType)) == 0;
      manager->LockObject(LockType);
      try {
        manager->Open(true);
      } catch (...) {
        try {
          if (locked) manager->UnlockObject(LockType);
        } catch (...) {  // the opening error passes on
        }
        throw;
      }
    }
  } catch (...) {
    // A manager left without users after the failure is released and freed instead of staying
    // registered closed.
    if (manager->GetUserCount() == 0) {
      try {
        ReleaseManager(CatalogObject);
      } catch (...) {  // likewise
      }
    }
    throw;
  }
  return manager;
}

void TBRNSchemaObjectManagers::ReleaseManager(TBRNPrivilegedSchemaObject* CatalogObject) {
  if (CatalogObject == nullptr) return;
  TBRNSchemaObjectManager* found = findManager(CatalogObject);
  // The handle is cleared even when no manager matched it, which drops a stale hint.
  CatalogObject->ManagerHandle = 0;
  if (found == nullptr) return;
  // Removal comes first and the unique_ptr frees the manager even if ForceClose throws; that error
  // still reaches the caller.
  managers->RemoveObject(found, false);
  std::unique_ptr<TBRNSchemaObjectManager> manager(found);
  manager->ForceClose();
}

bool TBRNSchemaObjectManagers::ReleaseIdleManager(TBRNPrivilegedSchemaObject* CatalogObject) {
  if (CatalogObject == nullptr) return false;
  TBRNSchemaObjectManager* found = findManager(CatalogObject);
  if (found == nullptr) return false;
  // True whenever a manager exists, even one still in use and therefore kept.
  if (found->GetUserCount() == 0) ReleaseManager(CatalogObject);
  return true;
}

void TBRNSchemaObjectManagers::CloseIdleManagers() {
  std::exception_ptr first;
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) {
    // Only managers without users: Close then unprepares them and closes them unless keepOpen is
    // set, and drops one reference.
    if (manager->GetUserCount() == 0) runStep(first, [&] { manager->Close(false, true); });
  }
  if (first) std::rethrow_exception(first);
}

void TBRNSchemaObjectManagers::CloseAllManagers() {
  std::exception_ptr first;
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) {
    // With keep-open cleared, a manager whose last user is gone does close; a manager that still
    // has users only loses one user and one reference.
    manager->SetKeepOpenFlag(false);
    runStep(first, [&] { manager->Close(false, true); });
  }
  if (first) std::rethrow_exception(first);
}

// Only a manager with no state to carry (closed, not opening or closing, no users or references)
// can leave; the caller then owns it and the object's handle is cleared.
std::unique_ptr<TBRNSchemaObjectManager> TBRNSchemaObjectManagers::TakeIdleManager(
    TBRNPrivilegedSchemaObject* CatalogObject) {
  if (CatalogObject == nullptr) return nullptr;
  TBRNSchemaObjectManager* found = findManager(CatalogObject);
  if (found == nullptr || found->GetOpen() || found->GetOpening() || found->GetClosing() ||
      found->GetUserCount() > 0 || found->GetReferenceCount() > 0)
    return nullptr;
  managers->RemoveObject(found, false);
  CatalogObject->ManagerHandle = 0;
  return std::unique_ptr<TBRNSchemaObjectManager>(found);
}

void TBRNSchemaObjectManagers::AdoptManager(TBRNPrivilegedSchemaObject* CatalogObject,
                                            std::unique_ptr<TBRNSchemaObjectManager> Manager) {
  // Each object keeps one registered manager, bound to that object.
  if (CatalogObject == nullptr || Manager == nullptr ||
      Manager->GetCatalogObject() != CatalogObject || findManager(CatalogObject) != nullptr)
    throw std::logic_error("a manager adopted for another object or beside its own");
  handles().AddObject(Manager.get(), false);
  CatalogObject->ManagerHandle = Manager->Handle;
  // Ownership has passed to the registry, whose handle the object now stores.
  Manager.release();
}

void TBRNSchemaObjectManagers::Clear() {
  if (!managers) return;
  std::exception_ptr first;
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) {
    TBRNPrivilegedSchemaObject* object = manager->GetCatalogObject();
    // The handle is cleared only if the object still points at this manager.
    if (object->ManagerHandle == manager->Handle) object->ManagerHandle = 0;
    runStep(first, [&] { manager->ForceClose(); });
  }
  managers->Clear();
  if (first) std::rethrow_exception(first);
}

}  // namespace brn
