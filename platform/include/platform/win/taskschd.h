// The Task Scheduler 2.0 interfaces the program uses, over the simulated machine's task store.
// As elsewhere in the layer the interfaces are plain abstract classes (the IDispatch part of
// the Windows ones is left out).
#pragma once

#include "platform/win/basetypes.h"
#include "platform/win/com.h"

// The value given to ITriggerCollection::Create decides which derived trigger interface the new
// object can offer, such as IDailyTrigger for TASK_TRIGGER_DAILY.
enum TASK_TRIGGER_TYPE2 {
  TASK_TRIGGER_EVENT = 0,
  TASK_TRIGGER_TIME = 1,
  TASK_TRIGGER_DAILY = 2,
  TASK_TRIGGER_WEEKLY = 3,
  TASK_TRIGGER_MONTHLY = 4,
  TASK_TRIGGER_MONTHLYDOW = 5,
  TASK_TRIGGER_IDLE = 6,
  TASK_TRIGGER_REGISTRATION = 7,
  TASK_TRIGGER_BOOT = 8,
  TASK_TRIGGER_LOGON = 9,
};
enum TASK_ACTION_TYPE { TASK_ACTION_EXEC = 0, TASK_ACTION_COM_HANDLER = 5, TASK_ACTION_SEND_EMAIL = 6 };
// Bit flags for the flags argument of RegisterTaskDefinition; TASK_CREATE_OR_UPDATE is TASK_CREATE
// | TASK_UPDATE, 0x2 + 0x4 = 0x6, so it serves whether or not the task exists.
enum TASK_CREATION {
  TASK_VALIDATE_ONLY = 0x1,
  TASK_CREATE = 0x2,
  TASK_UPDATE = 0x4,
  TASK_CREATE_OR_UPDATE = 0x6,
  TASK_DISABLE = 0x8,
};
enum TASK_LOGON_TYPE {
  TASK_LOGON_NONE = 0,
  TASK_LOGON_PASSWORD = 1,
  TASK_LOGON_S4U = 2,
  TASK_LOGON_INTERACTIVE_TOKEN = 3,
  TASK_LOGON_GROUP = 4,
  TASK_LOGON_SERVICE_ACCOUNT = 5,
  TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD = 6,
};
enum TASK_RUNLEVEL_TYPE { TASK_RUNLEVEL_LUA = 0, TASK_RUNLEVEL_HIGHEST = 1 };

struct IRegistrationInfo : IUnknown {
  virtual HRESULT get_Author(BSTR* author) = 0;
  virtual HRESULT put_Author(BSTR author) = 0;
};

// VARIANT_BOOL is a 16-bit COM boolean whose true value is -1 (VARIANT_TRUE), so test it against
// zero and do not compare it with 1.
struct ITaskSettings : IUnknown {
  virtual HRESULT get_StartWhenAvailable(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_StartWhenAvailable(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL value) = 0;
};

struct ITrigger : IUnknown {
  virtual HRESULT get_Type(TASK_TRIGGER_TYPE2* type) = 0;
  // As with every BSTR getter here, COM rules make the returned string the caller's to release
  // with SysFreeString.
  virtual HRESULT get_Id(BSTR* id) = 0;
  virtual HRESULT put_Id(BSTR id) = 0;
  // The boundary is text in the ISO 8601 form the Task Scheduler uses, such as
  // 2030-01-15T08:00:00, not a numeric date.
  virtual HRESULT get_StartBoundary(BSTR* start) = 0;
  virtual HRESULT put_StartBoundary(BSTR start) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
};

struct IDailyTrigger : ITrigger {
  virtual HRESULT get_DaysInterval(short* days) = 0;
  virtual HRESULT put_DaysInterval(short days) = 0;
};

struct IWeeklyTrigger : ITrigger {
  // A bit mask with Sunday in bit 0: Monday is 2 and Wednesday 8, so a task for both days has 10.
  virtual HRESULT get_DaysOfWeek(short* days) = 0;
  virtual HRESULT put_DaysOfWeek(short days) = 0;
  virtual HRESULT get_WeeksInterval(short* weeks) = 0;
  virtual HRESULT put_WeeksInterval(short weeks) = 0;
};

struct IMonthlyTrigger : ITrigger {
  // Bit 0 stands for day 1, so the 1st and the 15th together give 0x1 + 0x4000 = 0x4001. The 31
  // possible days need a LONG, while the twelve months, January in bit 0, fit a short.
  virtual HRESULT get_DaysOfMonth(LONG* days) = 0;
  virtual HRESULT put_DaysOfMonth(LONG days) = 0;
  virtual HRESULT get_MonthsOfYear(short* months) = 0;
  virtual HRESULT put_MonthsOfYear(short months) = 0;
};

struct ITriggerCollection : IUnknown {
  virtual HRESULT get_Count(LONG* count) = 0;
  // The result is the base interface; the schedule fields are reached by QueryInterface with the
  // matching id, such as IID_IWeeklyTrigger. The caller releases both pointers.
  virtual HRESULT Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) = 0;
};

struct IAction : IUnknown {
  virtual HRESULT get_Type(TASK_ACTION_TYPE* type) = 0;
};

struct IExecAction : IAction {
  virtual HRESULT get_Path(BSTR* path) = 0;
  virtual HRESULT put_Path(BSTR path) = 0;
  virtual HRESULT get_Arguments(BSTR* arguments) = 0;
  virtual HRESULT put_Arguments(BSTR arguments) = 0;
};

struct IActionCollection : IUnknown {
  virtual HRESULT get_Count(LONG* count) = 0;
  // As with triggers, the path and arguments are set only after QueryInterface for IID_IExecAction
  // on the returned action.
  virtual HRESULT Create(TASK_ACTION_TYPE type, IAction** action) = 0;
};

// The account a task runs under. In the Task Scheduler a principal is either a user or a group, so
// only one of UserId and GroupId should be set.
struct IPrincipal : IUnknown {
  virtual HRESULT get_UserId(BSTR* user) = 0;
  virtual HRESULT put_UserId(BSTR user) = 0;
  virtual HRESULT get_GroupId(BSTR* group) = 0;
  virtual HRESULT put_GroupId(BSTR group) = 0;
  virtual HRESULT get_RunLevel(TASK_RUNLEVEL_TYPE* level) = 0;
  virtual HRESULT put_RunLevel(TASK_RUNLEVEL_TYPE level) = 0;
  virtual HRESULT get_LogonType(TASK_LOGON_TYPE* type) = 0;
  virtual HRESULT put_LogonType(TASK_LOGON_TYPE type) = 0;
};

// The description of a task before it is registered. Each getter hands out an interface pointer to
// one part, which the caller fills in through that interface and then releases.
struct ITaskDefinition : IUnknown {
  virtual HRESULT get_RegistrationInfo(IRegistrationInfo** info) = 0;
  virtual HRESULT get_Triggers(ITriggerCollection** triggers) = 0;
  virtual HRESULT get_Settings(ITaskSettings** settings) = 0;
  virtual HRESULT get_Principal(IPrincipal** principal) = 0;
  virtual HRESULT get_Actions(IActionCollection** actions) = 0;
  virtual HRESULT get_XmlText(BSTR* xml) = 0;
};

struct IRegisteredTask : IUnknown {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Path(BSTR* path) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
  virtual HRESULT get_Xml(BSTR* xml) = 0;
};

struct ITaskFolder : IUnknown {
  virtual HRESULT get_Path(BSTR* path) = 0;
  virtual HRESULT GetTask(BSTR path, IRegisteredTask** task) = 0;
  virtual HRESULT DeleteTask(BSTR name, LONG flags) = 0;
  // Turns a definition into a stored task. The flags come from TASK_CREATION; the account,
  // password and security descriptor are VARIANTs, so an argument that is not wanted is passed as
  // an empty one.
  virtual HRESULT RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags, VARIANT userId,
                                         VARIANT password, TASK_LOGON_TYPE logonType, VARIANT sddl,
                                         IRegisteredTask** task) = 0;
};

// The entry point: Connect comes first although it is declared third, then GetFolder gives the
// place to register in and NewTask an empty definition to fill.
struct ITaskService : IUnknown {
  virtual HRESULT GetFolder(BSTR path, ITaskFolder** folder) = 0;
  virtual HRESULT NewTask(DWORD flags, ITaskDefinition** definition) = 0;
  virtual HRESULT Connect(VARIANT serverName, VARIANT user, VARIANT domain, VARIANT password) = 0;
  virtual HRESULT get_Connected(VARIANT_BOOL* connected) = 0;
};

// The class id goes to CoCreateInstance together with IID_ITaskService; the other ids serve
// QueryInterface on objects obtained from the service.
extern const CLSID CLSID_TaskScheduler;
extern const IID IID_ITaskService;
extern const IID IID_ITaskFolder;
extern const IID IID_ITaskDefinition;
extern const IID IID_IRegisteredTask;
extern const IID IID_ITrigger;
extern const IID IID_IDailyTrigger;
extern const IID IID_IWeeklyTrigger;
extern const IID IID_IMonthlyTrigger;
extern const IID IID_IAction;
extern const IID IID_IExecAction;

// What the Task Scheduler reports for a task or folder that is not there, and for a call before
// Connect.
#define SCHED_E_SERVICE_NOT_CONNECTED ((HRESULT)0x80041326L)
