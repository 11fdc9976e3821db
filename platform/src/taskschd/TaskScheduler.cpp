// Task Scheduler 2.0 over the machine's task store (sim/Tasks.h): a definition is built in
// memory and becomes a task when it is registered; a registered task is read back from the
// store, so schtasks and the program see one set of tasks.
#include <ctime>
#include <memory>
#include <mutex>

#include "ole32/ComClasses.h"
#include "ole32/ComObject.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/Tasks.h"

// Implements the Task Scheduler COM objects on top of sim::TaskStore. Service is the entry point:
// Connect must succeed before GetFolder or NewTask will hand anything out. A Definition and the
// part objects it gives out all edit one shared Draft, and the store sees none of it until
// Folder::RegisterTaskDefinition copies that record, checks it and puts it. Folder and
// RegisteredTask hold just a path, so each lookup goes to the store afresh. Several entry points
// first ask the store for a fault under a fixed operation name and return it before doing any
// work.
const CLSID CLSID_TaskScheduler = {0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};
const IID IID_ITaskService = {0x2FABA4C7, 0x4DA9, 0x4013, {0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85}};
const IID IID_ITaskFolder = {0x8CFAC062, 0xA080, 0x4C15, {0x9A, 0x88, 0xAA, 0x7C, 0x2A, 0xF8, 0x0D, 0xFC}};
const IID IID_ITaskDefinition = {0xF5BC8FC5, 0x536D, 0x4F77, {0xB8, 0x52, 0xFB, 0xC1, 0x35, 0x6F, 0xDE, 0xB6}};
const IID IID_IRegisteredTask = {0x9C86F320, 0xDEE3, 0x4DD1, {0xB9, 0x72, 0xA3, 0x03, 0xF2, 0x6B, 0x06, 0x1E}};
const IID IID_ITrigger = {0x09941815, 0xEA89, 0x4B5B, {0x89, 0xE0, 0x2A, 0x77, 0x38, 0x01, 0xFA, 0xC3}};
const IID IID_IDailyTrigger = {0x126C5CD8, 0xB288, 0x41D5, {0x8D, 0xBF, 0xE4, 0x91, 0x44, 0x6A, 0xDC, 0x5C}};
const IID IID_IWeeklyTrigger = {0x5038FC98, 0x82FF, 0x436D, {0x87, 0x28, 0xA5, 0x12, 0xA5, 0x7C, 0x9D, 0xC1}};
const IID IID_IMonthlyTrigger = {0x97C45EF1, 0x6B02, 0x4A1A, {0x9C, 0x0E, 0x1E, 0xBF, 0xBA, 0x15, 0x00, 0xAC}};
const IID IID_IAction = {0xBAE54997, 0x48B1, 0x4CBE, {0x99, 0x65, 0xD6, 0xBE, 0x26, 0x3E, 0xBE, 0xA4}};
const IID IID_IExecAction = {0x4C3D624D, 0xFD6B, 0x49A3, {0xB9, 0xB7, 0x09, 0xCB, 0x3C, 0xD3, 0xF0, 0x47}};

namespace platform::taskschd {

namespace {

using platform::com::ComObject;

// The Task Scheduler's answer for a missing task or folder: ERROR_FILE_NOT_FOUND as an HRESULT.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// The length comes from the BSTR itself, not from a search for a terminator. A null BSTR becomes
// an empty string, so passing null to a setter that stores this result directly clears its field.
std::string text(BSTR b) {
  return b ? platform::narrow(std::wstring(b, SysStringLen(b))) : std::string();
}
// The caller owns the new BSTR and frees it with SysFreeString. An empty field comes back as an
// allocated string of length zero, not as null.
HRESULT give(const std::string& s, BSTR* out) {
  if (!out) return E_POINTER;
  const std::wstring w = platform::widen(s);
  *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return S_OK;
}
template <typename T>
HRESULT hand(T* object, T** out) {
  if (!out) return E_POINTER;
  object->AddRef();
  *out = object;
  return S_OK;
}

// Builds a new store object on every call, so it follows whichever machine is current at that
// moment. With no machine the store gets an empty path.
sim::TaskStore store() {
  auto m = platform::machine();
  return sim::TaskStore(m ? m->stateDir() : std::filesystem::path());
}

// The parts of a definition share one record; each interface object keeps the definition alive.
struct Draft {
  // Triggers and actions sit in vectors inside this record, and their interface objects refer to
  // them by position.
  sim::TaskRecord task;
};

class RegistrationInfo : public ComObject<IRegistrationInfo> {
 public:
  explicit RegistrationInfo(std::shared_ptr<Draft> d) : ComObject({}), d_(std::move(d)) {}
  HRESULT get_Author(BSTR* a) override { return give(d_->task.author, a); }
  HRESULT put_Author(BSTR a) override {
    d_->task.author = text(a);
    return S_OK;
  }

 private:
  std::shared_ptr<Draft> d_;
};

class Settings : public ComObject<ITaskSettings> {
 public:
  explicit Settings(std::shared_ptr<Draft> d) : ComObject({}), d_(std::move(d)) {}
  HRESULT get_StartWhenAvailable(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = d_->task.startWhenAvailable ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_StartWhenAvailable(VARIANT_BOOL v) override {
    // Any nonzero value counts as true: a caller that passes 1 instead of VARIANT_TRUE (-1) still
    // turns the setting on, and the getter then answers -1.
    d_->task.startWhenAvailable = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_Enabled(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = d_->task.enabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Enabled(VARIANT_BOOL v) override {
    d_->task.enabled = v != VARIANT_FALSE;
    return S_OK;
  }

 private:
  std::shared_ptr<Draft> d_;
};

// One class answers all trigger interfaces; QueryInterface accepts only those of its kind.
class Trigger : public ComObject<IMonthlyTrigger>, public IWeeklyTrigger, public IDailyTrigger {
 public:
  // `index` is the trigger's position in the draft's vector, so the entry must already be there.
  // `type` is kept here as well because QueryInterface and get_Type answer from it.
  Trigger(std::shared_ptr<Draft> d, size_t index, TASK_TRIGGER_TYPE2 type)
      : ComObject({IID_ITrigger}), d_(std::move(d)), index_(index), type_(type) {}

  // The class inherits three separate interface bases, so each kind-specific request needs the
  // cast to its own base; a pointer to another base would carry the wrong method table. A daily
  // trigger asked for IID_IWeeklyTrigger falls through to ComObject, which was given just
  // IID_ITrigger. That path returns directly, so the AddRef below runs only for the three casts
  // made here.
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid == IID_IDailyTrigger && type_ == TASK_TRIGGER_DAILY)
      *ppv = static_cast<IDailyTrigger*>(this);
    else if (iid == IID_IWeeklyTrigger && type_ == TASK_TRIGGER_WEEKLY)
      *ppv = static_cast<IWeeklyTrigger*>(this);
    else if (iid == IID_IMonthlyTrigger && type_ == TASK_TRIGGER_MONTHLY)
      *ppv = static_cast<IMonthlyTrigger*>(this);
    else
      return ComObject<IMonthlyTrigger>::QueryInterface(iid, ppv);
    AddRef();
    return S_OK;
  }
  // AddRef and Release reach the object through any of the three bases. Sending them all to one
  // ComObject keeps a single count, so a reference taken through IWeeklyTrigger can be released
  // through ITrigger.
  ULONG AddRef() override { return ComObject<IMonthlyTrigger>::AddRef(); }
  ULONG Release() override { return ComObject<IMonthlyTrigger>::Release(); }

  HRESULT get_Type(TASK_TRIGGER_TYPE2* t) override {
    if (!t) return E_POINTER;
    *t = type_;
    return S_OK;
  }
  HRESULT get_Id(BSTR* id) override { return give(t().id, id); }
  HRESULT put_Id(BSTR id) override {
    t().id = text(id);
    return S_OK;
  }
  HRESULT get_StartBoundary(BSTR* s) override { return give(t().startBoundary, s); }
  // The Task Scheduler takes a date and time of the form YYYY-MM-DDTHH:MM:SS (a time zone may
  // follow); anything else is refused.
  HRESULT put_StartBoundary(BSTR s) override {
    const std::string v = text(s);
    int y, mo, d, h, mi, se;
    // Seven characters plus the terminator, matching the %7s below; a longer tail is cut in this
    // buffer but not in the stored text.
    char tail[8] = {};
    // The length test is needed because %2d also accepts one digit: "2024-1-5T8:3:0" would yield
    // all six numbers but has only 14 characters, against 19 for "2024-01-05T08:30:00". sscanf
    // returns 6 without a tail and 7 with one. The numbers are read only after that count is known
    // to be at least 6, since otherwise some would be unset.
    if (v.size() < 19 || std::sscanf(v.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &y, &mo, &d, &h, &mi, &se, tail) < 6 ||
        mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59)
      return E_INVALIDARG;
    // The parsed numbers serve only the check; the text is stored as given, including whatever
    // follows the seconds.
    t().startBoundary = v;
    return S_OK;
  }
  HRESULT get_Enabled(VARIANT_BOOL* e) override {
    if (!e) return E_POINTER;
    *e = t().enabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Enabled(VARIANT_BOOL e) override {
    t().enabled = e != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_DaysInterval(short* v) override { return get16(t().daysInterval, v); }
  HRESULT put_DaysInterval(short v) override { return positive(v, t().daysInterval); }
  HRESULT get_DaysOfWeek(short* v) override { return get16(static_cast<int16_t>(t().daysOfWeek), v); }
  HRESULT put_DaysOfWeek(short v) override {
    // One bit for each of seven days. 0x0A passes and 0x80 is refused; a negative short is refused
    // too, because sign extension sets the bits above the mask. Zero passes.
    if (v & ~0x7F) return E_INVALIDARG;
    t().daysOfWeek = static_cast<uint16_t>(v);
    return S_OK;
  }
  HRESULT get_WeeksInterval(short* v) override { return get16(t().weeksInterval, v); }
  HRESULT put_WeeksInterval(short v) override { return positive(v, t().weeksInterval); }
  HRESULT get_DaysOfMonth(LONG* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<LONG>(t().daysOfMonth);
    return S_OK;
  }
  HRESULT put_DaysOfMonth(LONG v) override {
    // All 32 bits are accepted and the sign bit is an ordinary bit: -2147483648 is kept as
    // 0x80000000 and reads back as the same LONG.
    t().daysOfMonth = static_cast<uint32_t>(v);
    return S_OK;
  }
  HRESULT get_MonthsOfYear(short* v) override { return get16(static_cast<int16_t>(t().monthsOfYear), v); }
  HRESULT put_MonthsOfYear(short v) override {
    // Twelve bits, one for each month: 0x801 sets the first and the last, while 0x1000 or any
    // negative value is refused.
    if (v & ~0xFFF) return E_INVALIDARG;
    t().monthsOfYear = static_cast<uint16_t>(v);
    return S_OK;
  }

 private:
  // Looked up on every call instead of keeping a pointer, because a later Triggers::Create may
  // reallocate the vector. The index stays right as long as triggers are only appended, which
  // holds here; removing one would shift those after it.
  sim::TaskTrigger& t() { return d_->task.triggers[index_]; }
  static HRESULT get16(int16_t value, short* out) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
  // Shared by the day and week intervals. Zero and negative values are refused and leave the field
  // as it was.
  static HRESULT positive(short v, int16_t& field) {
    if (v < 1) return E_INVALIDARG;
    field = v;
    return S_OK;
  }
  std::shared_ptr<Draft> d_;
  size_t index_;
  TASK_TRIGGER_TYPE2 type_;
};

class Triggers : public ComObject<ITriggerCollection> {
 public:
  explicit Triggers(std::shared_ptr<Draft> d) : ComObject({}), d_(std::move(d)) {}
  HRESULT get_Count(LONG* c) override {
    if (!c) return E_POINTER;
    *c = static_cast<LONG>(d_->task.triggers.size());
    return S_OK;
  }
  // An unsupported type returns before anything is appended, so a failed call leaves the draft and
  // its count unchanged.
  HRESULT Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) override {
    if (!trigger) return E_POINTER;
    *trigger = nullptr;
    sim::TaskTrigger t;
    switch (type) {
      case TASK_TRIGGER_TIME:
        t.kind = sim::TaskTrigger::Kind::Time;
        break;
      case TASK_TRIGGER_DAILY:
        t.kind = sim::TaskTrigger::Kind::Daily;
        break;
      case TASK_TRIGGER_WEEKLY:
        t.kind = sim::TaskTrigger::Kind::Weekly;
        break;
      case TASK_TRIGGER_MONTHLY:
        t.kind = sim::TaskTrigger::Kind::Monthly;
        break;
      case TASK_TRIGGER_LOGON:
        t.kind = sim::TaskTrigger::Kind::Logon;
        break;
      case TASK_TRIGGER_BOOT:
        t.kind = sim::TaskTrigger::Kind::Boot;
        break;
      default:
        return E_NOTIMPL;
    }
    // The append must come first, because the new object's index is size() - 1: the first trigger
    // gets 0, the second 1.
    d_->task.triggers.push_back(t);
    *trigger = static_cast<IMonthlyTrigger*>(new Trigger(d_, d_->task.triggers.size() - 1, type));
    return S_OK;
  }

 private:
  std::shared_ptr<Draft> d_;
};

class ExecAction : public ComObject<IExecAction> {
 public:
  ExecAction(std::shared_ptr<Draft> d, size_t index)
      : ComObject({IID_IAction, IID_IExecAction}), d_(std::move(d)), index_(index) {}
  HRESULT get_Type(TASK_ACTION_TYPE* t) override {
    if (!t) return E_POINTER;
    *t = TASK_ACTION_EXEC;
    return S_OK;
  }
  HRESULT get_Path(BSTR* p) override { return give(a().command, p); }
  HRESULT put_Path(BSTR p) override {
    a().command = text(p);
    return S_OK;
  }
  HRESULT get_Arguments(BSTR* p) override { return give(a().arguments, p); }
  HRESULT put_Arguments(BSTR p) override {
    a().arguments = text(p);
    return S_OK;
  }

 private:
  // Fetched by index each time for the same reason as in Trigger: adding another action may move
  // the vector's elements.
  sim::TaskAction& a() { return d_->task.actions[index_]; }
  std::shared_ptr<Draft> d_;
  size_t index_;
};

class Actions : public ComObject<IActionCollection> {
 public:
  explicit Actions(std::shared_ptr<Draft> d) : ComObject({}), d_(std::move(d)) {}
  HRESULT get_Count(LONG* c) override {
    if (!c) return E_POINTER;
    *c = static_cast<LONG>(d_->task.actions.size());
    return S_OK;
  }
  HRESULT Create(TASK_ACTION_TYPE type, IAction** action) override {
    if (!action) return E_POINTER;
    *action = nullptr;
    // Refused before the append, so the draft never gains an action that no ExecAction stands for.
    if (type != TASK_ACTION_EXEC) return E_NOTIMPL;
    d_->task.actions.push_back({});
    *action = new ExecAction(d_, d_->task.actions.size() - 1);
    return S_OK;
  }

 private:
  std::shared_ptr<Draft> d_;
};

class Principal : public ComObject<IPrincipal> {
 public:
  explicit Principal(std::shared_ptr<Draft> d) : ComObject({}), d_(std::move(d)) {}
  HRESULT get_UserId(BSTR* u) override { return give(d_->task.userId, u); }
  HRESULT put_UserId(BSTR u) override {
    d_->task.userId = text(u);
    return S_OK;
  }
  HRESULT get_GroupId(BSTR* g) override { return give(d_->task.groupId, g); }
  HRESULT put_GroupId(BSTR g) override {
    d_->task.groupId = text(g);
    return S_OK;
  }
  HRESULT get_RunLevel(TASK_RUNLEVEL_TYPE* l) override {
    if (!l) return E_POINTER;
    *l = static_cast<TASK_RUNLEVEL_TYPE>(d_->task.runLevel);
    return S_OK;
  }
  HRESULT put_RunLevel(TASK_RUNLEVEL_TYPE l) override {
    // Only these two levels are stored; any other value leaves the previous one in place.
    if (l != TASK_RUNLEVEL_LUA && l != TASK_RUNLEVEL_HIGHEST) return E_INVALIDARG;
    d_->task.runLevel = l;
    return S_OK;
  }
  HRESULT get_LogonType(TASK_LOGON_TYPE* t) override {
    if (!t) return E_POINTER;
    *t = static_cast<TASK_LOGON_TYPE>(d_->task.logonType);
    return S_OK;
  }
  HRESULT put_LogonType(TASK_LOGON_TYPE t) override {
    d_->task.logonType = t;
    return S_OK;
  }

 private:
  std::shared_ptr<Draft> d_;
};

// Each getter creates a new part object, so two calls to get_Triggers give different pointers, yet
// a trigger added through one is counted by the other. A part can outlive the Definition because
// it shares ownership of the Draft.
class Definition : public ComObject<ITaskDefinition> {
 public:
  Definition() : ComObject({IID_ITaskDefinition}), d_(std::make_shared<Draft>()) {}
  HRESULT get_RegistrationInfo(IRegistrationInfo** p) override { return make(new RegistrationInfo(d_), p); }
  HRESULT get_Triggers(ITriggerCollection** p) override { return make(new Triggers(d_), p); }
  HRESULT get_Settings(ITaskSettings** p) override { return make(new Settings(d_), p); }
  HRESULT get_Principal(IPrincipal** p) override { return make(new Principal(d_), p); }
  HRESULT get_Actions(IActionCollection** p) override { return make(new Actions(d_), p); }
  HRESULT get_XmlText(BSTR* xml) override { return give(sim::taskXml(d_->task), xml); }
  // Not part of the COM interface: Folder::RegisterTaskDefinition reaches it after casting back to
  // Definition. The reference is valid only while the draft lives, so callers that keep the data
  // must copy it.
  const sim::TaskRecord& task() const { return d_->task; }

 private:
  template <typename T, typename I>
  static HRESULT make(T* object, I** out) {
    // The part object already exists when this check runs, so a null `out` has to release it or it
    // would leak.
    if (!out) {
      object->Release();
      return E_POINTER;
    }
    *out = object;
    return S_OK;
  }
  std::shared_ptr<Draft> d_;
};

class RegisteredTask : public ComObject<IRegisteredTask> {
 public:
  explicit RegisteredTask(std::string path) : ComObject({IID_IRegisteredTask}), path_(std::move(path)) {}
  // "\Backup\Nightly" gives "Nightly". Without a backslash find_last_of returns npos, and npos + 1
  // wraps to 0, so the whole path is the name.
  HRESULT get_Name(BSTR* n) override { return give(path_.substr(path_.find_last_of('\\') + 1), n); }
  HRESULT get_Path(BSTR* p) override { return give(path_, p); }
  HRESULT get_Enabled(VARIANT_BOOL* e) override {
    if (!e) return E_POINTER;
    // If the task was deleted after this object was obtained, this lookup fails with kNotFound,
    // while get_Name and get_Path still answer from the stored path.
    const auto t = store().find(path_);
    if (!t) return kNotFound;
    *e = t->enabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Enabled(VARIANT_BOOL e) override {
    return store().setEnabled(path_, e != VARIANT_FALSE) ? S_OK : kNotFound;
  }
  HRESULT get_Xml(BSTR* xml) override {
    const auto t = store().find(path_);
    if (!t) return kNotFound;
    return give(sim::taskXml(*t), xml);
  }

 private:
  std::string path_;
};

class Folder : public ComObject<ITaskFolder> {
 public:
  explicit Folder(std::string path) : ComObject({IID_ITaskFolder}), path_(std::move(path)) {}
  HRESULT get_Path(BSTR* p) override { return give(path_, p); }

  HRESULT GetTask(BSTR name, IRegisteredTask** task) override {
    if (!task) return E_POINTER;
    *task = nullptr;
    // S_OK is zero, so any nonzero HRESULT from the store ends the call here, before the lookup.
    if (const HRESULT hr = store().fault("getTask")) return hr;
    // The path handed to RegisteredTask below comes from the record found, not from the caller's
    // name, so it is spelled as the store has it.
    const auto t = store().find(full(name));
    if (!t) return kNotFound;
    *task = new RegisteredTask(t->path);
    return S_OK;
  }
  HRESULT DeleteTask(BSTR name, LONG) override {
    if (const HRESULT hr = store().fault("delete")) return hr;
    return store().remove(full(name)) ? S_OK : kNotFound;
  }
  HRESULT RegisterTaskDefinition(BSTR name, ITaskDefinition* definition, LONG flags, VARIANT, VARIANT,
                                 TASK_LOGON_TYPE logonType, VARIANT, IRegisteredTask** registered) override {
    // The out pointer is optional. Clearing it first means that every early return leaves the
    // caller with null.
    if (registered) *registered = nullptr;
    if (!definition) return E_POINTER;
    // The record can be read only from this code's own Definition; another implementation of
    // ITaskDefinition is refused as an invalid argument.
    auto* def = dynamic_cast<Definition*>(definition);
    if (!def) return E_INVALIDARG;
    if (const HRESULT hr = store().fault("register")) return hr;
    // A copy, so the path, enabled and logon type set below do not reach the draft. The same
    // definition can be registered again under another name.
    sim::TaskRecord task = def->task();
    task.path = full(name);
    // A time-based trigger needs its start.
    for (const auto& t : task.triggers)
      if (t.kind != sim::TaskTrigger::Kind::Logon && t.kind != sim::TaskTrigger::Kind::Boot && t.startBoundary.empty())
        return E_INVALIDARG;
    if (task.actions.empty()) return E_INVALIDARG;
    // TASK_CREATE is 2 and TASK_UPDATE is 4. Flags of 2 on an existing task give
    // ERROR_ALREADY_EXISTS, 4 on an absent one gives kNotFound, and 6 passes both tests.
    const bool exists = store().find(task.path).has_value();
    if (exists && !(flags & TASK_UPDATE)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    if (!exists && !(flags & TASK_CREATE)) return kNotFound;
    // Stops after all the checks and before the write; `registered` stays null.
    if (flags & TASK_VALIDATE_ONLY) return S_OK;
    // The flag can only switch the task off; without it the draft's own enabled value stands.
    if (flags & TASK_DISABLE) task.enabled = false;
    // The argument replaces whatever the definition's Principal had set.
    task.logonType = logonType;
    if (!store().put(task)) return E_FAIL;
    if (registered) *registered = new RegisteredTask(task.path);
    return S_OK;
  }

 private:
  // A name with a leading backslash is taken as a full path and the folder is ignored. Otherwise
  // the two are joined: folder "\Backup" and "Nightly" give "\Backup\Nightly". The root is a
  // special case because its path is already a backslash, and joining would double it.
  std::string full(BSTR name) const {
    const std::string n = text(name);
    if (!n.empty() && n[0] == '\\') return sim::taskPath(n);
    return sim::taskPath(path_ == "\\" ? n : path_ + "\\" + n);
  }
  std::string path_;
};

class Service : public ComObject<ITaskService> {
 public:
  Service() : ComObject({IID_ITaskService}) {}
  HRESULT Connect(VARIANT, VARIANT, VARIANT, VARIANT) override {
    // A fault leaves connected_ as it was, so a first Connect that fails keeps GetFolder and
    // NewTask closed.
    if (const HRESULT hr = store().fault("connect")) return hr;
    connected_ = true;
    return S_OK;
  }
  HRESULT get_Connected(VARIANT_BOOL* c) override {
    if (!c) return E_POINTER;
    *c = connected_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT GetFolder(BSTR path, ITaskFolder** folder) override {
    if (!folder) return E_POINTER;
    *folder = nullptr;
    if (!connected_) return SCHED_E_SERVICE_NOT_CONNECTED;
    const std::string p = text(path);
    if (p.empty()) return E_INVALIDARG;
    const std::string normal = sim::taskPath(p);
    // A folder exists while a task lives in it; the root always does.
    if (normal != "\\") {
      // A plain prefix match is not enough: "\Back" is a prefix of "\Backup\Nightly", but the
      // character after it is 'u', not a backslash, so it is no folder. The size test comes first
      // so that this character exists. Parent folders count too: "\A\B\T" makes both "\A" and
      // "\A\B" exist.
      bool found = false;
      for (const auto& t : store().list())
        found = found || (t.path.size() > normal.size() && t.path.compare(0, normal.size(), normal) == 0 &&
                          t.path[normal.size()] == '\\');
      if (!found) return kNotFound;
    }
    *folder = new Folder(normal);
    return S_OK;
  }
  HRESULT NewTask(DWORD flags, ITaskDefinition** definition) override {
    if (!definition) return E_POINTER;
    *definition = nullptr;
    // Flags must be zero, and this is tested before the connection, so nonzero flags give
    // E_INVALIDARG even when not connected.
    if (flags) return E_INVALIDARG;
    if (!connected_) return SCHED_E_SERVICE_NOT_CONNECTED;
    *definition = new Definition();
    return S_OK;
  }

 private:
  // Belongs to this one object: each new Service starts unconnected and needs its own Connect.
  bool connected_ = false;
};

}  // namespace

// Service is the only class registered here; folders, definitions and registered tasks are reached
// through its methods and those of the objects it returns.
void registerClasses() {
  platform::com::registerClassOf<Service>(CLSID_TaskScheduler);
}

}  // namespace platform::taskschd
