// The program's optimize tasks through the Task Scheduler's COM interface. The caller's thread
// has COM initialised; every object obtained is released on every path.
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>

#include "cmn/ProcUtil.h"

namespace ProcUtil {

namespace {

// Releases the COM object it holds when it goes.
template <typename T>
class Com {
 public:
  Com() = default;
  // Each holder owns exactly one reference and gives it back here, which is why the functions
  // below can return early at any step without cleaning up.
  ~Com() {
    if (p_) p_->Release();
  }
  // A copy would hold the same pointer without a reference of its own, and the object would be
  // released twice.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  // Meant for calls that store a new reference through the pointer. The holder must still be
  // empty, because whatever it held would be overwritten without a Release.
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// An owned BSTR made from a narrow text of the system code page (UTF-8 here).
class Bstr {
 public:
  explicit Bstr(const std::string& text) {
    std::wstring wide;
    for (size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      uint32_t cp = c;
      size_t n = 1;
      // The lead byte gives the sequence length: C3 A9 becomes (3 << 6) | 0x29 = 0xE9. A lead byte
      // with too few bytes left before the end fails all three tests and is taken alone, with its
      // own value, so nothing is read past the text.
      if (c >= 0xF0 && i + 3 < text.size())
        cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu),
        n = 4;
      else if (c >= 0xE0 && i + 2 < text.size())
        cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu), n = 3;
      else if (c >= 0xC0 && i + 1 < text.size())
        cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu), n = 2;
      // With two-byte wchar_t, code points from 0x10000 up need a surrogate pair: 0x1F600 leaves
      // 0xF600 after the subtraction, giving D83D and DE00. A wider wchar_t takes the code point
      // whole.
      if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
        wide += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
        wide += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        wide += static_cast<wchar_t>(cp);
      }
      i += n;
    }
    b_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Lends the string to a call; the holder still frees it, so the receiver must not.
  operator BSTR() const { return b_; }

 private:
  BSTR b_ = nullptr;
};

VARIANT emptyVariant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// The variant borrows the text. It must not be cleared with VariantClear, and the Bstr behind it
// has to outlive the call that uses it.
VARIANT textVariant(BSTR text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text;
  return v;
}

// Connected service and the root folder; false when either fails.
bool rootFolder(Com<ITaskFolder>& folder, Com<ITaskService>* keepService = nullptr) {
  Com<ITaskService> service;
  if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                              reinterpret_cast<void**>(service.out()))))
    return false;
  // Four empty variants connect to the local computer as the current user.
  if (FAILED(service->Connect(emptyVariant(), emptyVariant(), emptyVariant(), emptyVariant()))) return false;
  Bstr root("\\");
  if (FAILED(service->GetFolder(root, folder.out()))) return false;
  if (keepService) {
    // The local holder releases its reference on return, so the caller's holder needs one of its
    // own; without it the caller would be left with a dangling pointer.
    service->AddRef();
    *keepService->out() = service.get();
  }
  return true;
}

// The task runs later, in the service account's session, and names the program as Windows
// finds it: the system's own Windows folder, not the WINDIR of whoever registered the task.
std::string defragPath() {
  char windir[MAX_PATH] = {};
  // The call returns 0 on failure and the size it needs when the buffer is too small, so only a
  // nonzero result below the buffer size means the path was written.
  const UINT n = GetWindowsDirectoryA(windir, sizeof windir);
  return std::string(n && n < sizeof windir ? windir : "C:\\Windows") + "\\SYSTEM32\\DEFRAG.EXE";
}

// Today, local time, at the given hour and minute.
std::string startBoundary(int16_t hour, int16_t minute) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
#ifdef _WIN32
  // The two runtimes take the same arguments in opposite order.
  localtime_s(&t, &now);
#else
  localtime_r(&now, &t);
#endif
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 0;
  char text[128];
  // Hour 3 and minute 5 end the text in "T03:05:00". No zone suffix is added, so the time is read
  // as local.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
  return text;
}

enum class Kind { Daily, Weekly, Monthly };

// Fills a definition in memory and registers it as the last step, so a return before that leaves
// the scheduler unchanged. `days` is a bit mask read according to `kind`; a daily task does not
// use it.
StorageApi::eRetCode createTask(Kind kind, const std::string& name, const std::string& volumes, uint32_t days,
                                int16_t hour, int16_t minute) {
  const std::string program = defragPath();
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  // Both are needed: the service makes the empty definition, the folder registers it.
  if (!rootFolder(folder, &service)) return StorageApi::FAIL;
  // No delete before registering: create-or-update replaces the task in place, so a refused
  // registration leaves the task the user had.
  Com<ITaskDefinition> task;
  if (FAILED(service->NewTask(0, task.out()))) return StorageApi::FAIL;

  Com<IRegistrationInfo> info;
  if (FAILED(task->get_RegistrationInfo(info.out()))) return StorageApi::FAIL;
  Bstr author("Qsten2");
  if (FAILED(info->put_Author(author))) return StorageApi::FAIL;

  Com<ITaskSettings> settings;
  // Optional: lets a run missed at its time start later. Without the settings object the task is
  // still made.
  if (SUCCEEDED(task->get_Settings(settings.out()))) settings->put_StartWhenAvailable(VARIANT_TRUE);

  Com<ITriggerCollection> triggers;
  if (FAILED(task->get_Triggers(triggers.out()))) return StorageApi::FAIL;
  // The type must match the interface queried in the branch below, or that query fails.
  const TASK_TRIGGER_TYPE2 type = kind == Kind::Daily    ? TASK_TRIGGER_DAILY
                                  : kind == Kind::Weekly ? TASK_TRIGGER_WEEKLY
                                                         : TASK_TRIGGER_MONTHLY;
  Com<ITrigger> trigger;
  if (FAILED(triggers->Create(type, trigger.out()))) return StorageApi::FAIL;
  Bstr id("Trigger1");
  Bstr start(startBoundary(hour, minute));
  // The recurrence setters exist only on the specific interfaces. Each is another view of the
  // trigger already in the collection, so releasing it at the end of its branch loses nothing.
  if (kind == Kind::Daily) {
    Com<IDailyTrigger> daily;
    if (FAILED(trigger->QueryInterface(IID_IDailyTrigger, reinterpret_cast<void**>(daily.out()))))
      return StorageApi::FAIL;
    daily->put_Id(id);
    if (FAILED(daily->put_StartBoundary(start)) && FAILED(daily->put_DaysInterval(1))) return StorageApi::FAIL;
  } else if (kind == Kind::Weekly) {
    Com<IWeeklyTrigger> weekly;
    if (FAILED(trigger->QueryInterface(IID_IWeeklyTrigger, reinterpret_cast<void**>(weekly.out()))))
      return StorageApi::FAIL;
    weekly->put_Id(id);
    if (FAILED(weekly->put_StartBoundary(start)) && FAILED(weekly->put_WeeksInterval(1))) return StorageApi::FAIL;
    // Bit 0 is Sunday, so Monday and Friday are 2 + 32 = 34.
    if (FAILED(weekly->put_DaysOfWeek(static_cast<short>(days)))) return StorageApi::FAIL;
  } else {
    Com<IMonthlyTrigger> monthly;
    if (FAILED(trigger->QueryInterface(IID_IMonthlyTrigger, reinterpret_cast<void**>(monthly.out()))))
      return StorageApi::FAIL;
    monthly->put_Id(id);
    if (FAILED(monthly->put_StartBoundary(start)) && FAILED(monthly->put_MonthsOfYear(0xFFF))) return StorageApi::FAIL;
    // Bit 0 is day 1, so the 1st and the 15th are 0x0001 + 0x4000 = 0x4001.
    if (FAILED(monthly->put_DaysOfMonth(static_cast<LONG>(days)))) return StorageApi::FAIL;
  }

  Com<IActionCollection> actions;
  if (FAILED(task->get_Actions(actions.out()))) return StorageApi::FAIL;
  Com<IAction> action;
  if (FAILED(actions->Create(TASK_ACTION_EXEC, action.out()))) return StorageApi::FAIL;
  Com<IExecAction> exec;
  if (FAILED(action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(exec.out())))) return StorageApi::FAIL;
  Bstr path(program);
  if (FAILED(exec->put_Path(path))) return StorageApi::FAIL;
  // The volumes are appended unchanged: "C: D:" gives "/L /O /U C: D:".
  Bstr arguments("/L /O /U " + volumes);
  exec->put_Arguments(arguments);

  Com<IPrincipal> principal;
  if (FAILED(task->get_Principal(principal.out()))) return StorageApi::FAIL;
  principal->put_RunLevel(TASK_RUNLEVEL_HIGHEST);
  Bstr group("SYSTEM");
  principal->put_GroupId(group);

  Bstr taskName(name);
  Bstr sddl("");
  Com<IRegisteredTask> registered;
  // User and password stay empty, since a service account logon needs no stored password.
  if (FAILED(folder->RegisterTaskDefinition(taskName, task.get(), TASK_CREATE_OR_UPDATE, emptyVariant(), emptyVariant(),
                                            TASK_LOGON_SERVICE_ACCOUNT, textVariant(sddl), registered.out())))
    return StorageApi::FAIL;
  return StorageApi::OK;
}

std::string toUtf8(BSTR text) {
  return BstrToString(text);
}

}  // namespace

StorageApi::eRetCode CreateDailyDefragTask(const std::string& name, const std::string& volumes, int16_t hour,
                                           int16_t minute) {
  return createTask(Kind::Daily, name, volumes, 0, hour, minute);
}

StorageApi::eRetCode CreateWeeklyDefragTask(const std::string& name, const std::string& volumes, uint16_t daysOfWeek,
                                            int16_t hour, int16_t minute) {
  return createTask(Kind::Weekly, name, volumes, daysOfWeek, hour, minute);
}

StorageApi::eRetCode CreateMonthlyDefragTask(const std::string& name, const std::string& volumes, uint32_t daysOfMonth,
                                             int16_t hour, int16_t minute) {
  return createTask(Kind::Monthly, name, volumes, daysOfMonth, hour, minute);
}

StorageApi::eRetCode DeleteScheduledTask(const std::string& name) {
  Com<ITaskFolder> folder;
  if (!rootFolder(folder)) return StorageApi::FAIL;
  Bstr taskName(name);
  // A task that is not there is no failure; a refused deletion is, since the task stays.
  const HRESULT hr = folder->DeleteTask(taskName, 0);
  // A Win32 error wrapped in an HRESULT keeps its code in the low 16 bits: 0x80070002 gives 2,
  // ERROR_FILE_NOT_FOUND.
  if (FAILED(hr) && (hr & 0xFFFF) != ERROR_FILE_NOT_FOUND) return StorageApi::FAIL;
  return StorageApi::OK;
}

StorageApi::eRetCode GetScheduledTaskXml(const std::string& name, uint32_t* exists, std::string* xml) {
  // Cleared first, so a failure also leaves it 0.
  if (exists) *exists = 0;
  Com<ITaskFolder> folder;
  if (!rootFolder(folder)) return StorageApi::FAIL;
  Bstr taskName(name);
  Com<IRegisteredTask> task;
  const HRESULT hr = folder->GetTask(taskName, task.out());
  if (FAILED(hr)) return (hr & 0xFFFF) == ERROR_FILE_NOT_FOUND ? StorageApi::OK : StorageApi::FAIL;
  // Set before the XML is read: a task whose text cannot be fetched still counts as present, with
  // OK and an empty `xml`.
  if (exists) *exists = 1;
  BSTR text = nullptr;
  if (SUCCEEDED(task->get_Xml(&text)) && text) {
    if (xml) *xml = toUtf8(text);
    // get_Xml hands the string over to the caller, so it is freed once copied.
    SysFreeString(text);
  } else if (xml) {
    xml->clear();
  }
  return StorageApi::OK;
}

StorageApi::eRetCode IsScheduledTaskPresent(const std::string& name, uint32_t* exists) {
  std::string scratch;
  // Presence comes from the same lookup; the XML is fetched as well and dropped with `scratch`.
  return GetScheduledTaskXml(name, exists, &scratch);
}

}  // namespace ProcUtil
