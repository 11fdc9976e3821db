// WMI over the simulated machine: the locator connects to a namespace, the services run WQL
// over the tables the machine derives from its drives, and the enumerators hand out class
// objects whose properties come back as the VARIANTs Windows gives (CIM uint16/uint32 as VT_I4,
// uint64 as a decimal VT_BSTR, strings as VT_BSTR, NULL as VT_NULL).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <strings.h>

#include "ole32/ComClasses.h"
#include "ole32/ComObject.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/Wmi.h"
#include "wbem/Wql.h"

const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IEnumWbemClassObject = {0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace platform::wbem {

namespace {

using platform::com::ComObject;

// Goes byte by byte; the cast to unsigned char is needed because std::tolower is undefined for a
// negative char, which bytes above 0x7F can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the length from SysStringLen and not from a terminator, as a BSTR may hold embedded NULs.
// A null BSTR counts as an empty string in COM and gives one here.
std::string text(const BSTR b) {
  return b ? platform::narrow(std::wstring(b, SysStringLen(b))) : std::string();
}

CIMTYPE cimOf(sim::CimType t) {
  switch (t) {
    case sim::CimType::String:
      return CIM_STRING;
    case sim::CimType::UInt16:
      return CIM_UINT16;
    case sim::CimType::UInt32:
      return CIM_UINT32;
    case sim::CimType::UInt64:
      return CIM_UINT64;
    case sim::CimType::SInt32:
      return CIM_SINT32;
    case sim::CimType::Boolean:
      return CIM_BOOLEAN;
  }
  return CIM_EMPTY;
}

// Renders whichever alternative the variant holds, for Get's BSTR results as well as for the
// comparisons in matches and the key lookup of ASSOCIATORS. NULL (monostate) comes out as an empty
// string, so a caller that must tell the two apart has to test for monostate first, as Get does.
std::string valueText(const sim::WmiValue& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto b = std::get_if<bool>(&v)) return *b ? "TRUE" : "FALSE";
  return {};
}

// One result row. It holds its own object and selection instead of pointing into the enumerator's
// vectors, so it does not depend on how long the enumerator lives.
class ClassObject : public ComObject<IWbemClassObject> {
 public:
  ClassObject(sim::WmiObject object, std::vector<std::string> selected)
      : ComObject({IID_IWbemClassObject}), object_(std::move(object)), selected_(std::move(selected)) {}

  // The property's declared type picks the kind of VARIANT, and the stored alternative has to
  // agree with it; where they disagree the value falls through to the text path. type and flavor
  // are filled before value is looked at, so a caller may pass a null value to learn the type
  // alone.
  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (!name) return WBEM_E_INVALID_PARAMETER;
    const std::string n = platform::narrow(name);
    // An empty selection lets every property through. Otherwise a property the query did not name
    // is not found even if the object has it: after SELECT Name, asking for Size gives
    // WBEM_E_NOT_FOUND.
    if (!selected_.empty() && std::none_of(selected_.begin(), selected_.end(),
                                           [&](const std::string& s) { return strcasecmp(s.c_str(), n.c_str()) == 0; }))
      return WBEM_E_NOT_FOUND;
    const sim::WmiProperty* p = object_.find(n);
    if (!p) return WBEM_E_NOT_FOUND;
    if (type) *type = cimOf(p->type);
    if (flavor) *flavor = 0;
    if (!value) return WBEM_S_NO_ERROR;
    VariantInit(value);
    // NULL must be caught before the switch, because the text path at the end would turn it into
    // an empty VT_BSTR that nobody could tell from an empty string.
    if (std::holds_alternative<std::monostate>(p->value)) {
      value->vt = VT_NULL;
      return WBEM_S_NO_ERROR;
    }
    switch (p->type) {
      case sim::CimType::UInt16:
      case sim::CimType::UInt32:
      case sim::CimType::SInt32:
        if (auto i = std::get_if<int64_t>(&p->value)) {
          value->vt = VT_I4;
          // The value keeps its low 32 bits, so a uint32 of 4294967295 arrives as -1 in lVal and
          // the reader has to take it back as unsigned.
          value->lVal = static_cast<LONG>(*i);
          return WBEM_S_NO_ERROR;
        }
        break;
      case sim::CimType::Boolean:
        if (auto b = std::get_if<bool>(&p->value)) {
          value->vt = VT_BOOL;
          // VARIANT_TRUE is -1, not 1, so the C++ bool cannot be stored as it is.
          value->boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
          return WBEM_S_NO_ERROR;
        }
        break;
      default:
        break;
    }
    // Strings, 64-bit numbers and values stored under another type than their class declares
    // come back as text.
    value->vt = VT_BSTR;
    // The string now belongs to the caller's VARIANT, and VariantClear frees it.
    value->bstrVal = SysAllocString(platform::widen(valueText(p->value)).c_str());
    return WBEM_S_NO_ERROR;
  }

 private:
  sim::WmiObject object_;
  std::vector<std::string> selected_;
};

// Hands out a result set that ExecQuery has already worked out. A failure given to the constructor
// is an error that ExecQuery held back, and Next reports it in place of objects.
class Enumerator : public ComObject<IEnumWbemClassObject> {
 public:
  Enumerator(std::shared_ptr<sim::Machine> m, std::vector<sim::WmiObject> objects, std::vector<std::string> selected,
             HRESULT failure = S_OK)
      : ComObject({IID_IEnumWbemClassObject}),
        machine_(std::move(m)),
        objects_(std::move(objects)),
        selected_(std::move(selected)),
        failure_(failure) {}

  // Rewinds the position only; a stored failure stays, and so does the machine's count of
  // time-outs still to come.
  HRESULT Reset() override {
    next_ = 0;
    return WBEM_S_NO_ERROR;
  }

  // WBEM_S_NO_ERROR means that all the requested objects were delivered; a short or empty batch
  // gives WBEM_S_FALSE, and only the first *returned entries of out are written. With 3 objects
  // and a count of 2, the calls deliver 2 (WBEM_S_NO_ERROR), 1 (WBEM_S_FALSE) and then 0
  // (WBEM_S_FALSE).
  HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** out, ULONG* returned) override {
    if (!out || !returned || count == 0) return WBEM_E_INVALID_PARAMETER;
    *returned = 0;
    // Comes before the time-out test, so a failed query does not use up one of the simulated
    // time-outs.
    if (FAILED(failure_)) return failure_;
    auto& settings = machine_->wmi();
    // The count lives in the machine's settings, so enumerators of the same machine draw on one
    // supply. A wait of WBEM_INFINITE does not time out; the cast is there because timeout is
    // signed and that constant is not. The position does not move, so a repeated call misses no
    // object.
    if (settings.enumerationTimeouts > 0 && static_cast<DWORD>(timeout) != WBEM_INFINITE) {
      --settings.enumerationTimeouts;
      return WBEM_S_TIMEDOUT;
    }
    while (*returned < count && next_ < objects_.size())
      out[(*returned)++] = new ClassObject(objects_[next_++], selected_);
    return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  std::shared_ptr<sim::Machine> machine_;
  std::vector<sim::WmiObject> objects_;
  std::vector<std::string> selected_;
  HRESULT failure_;
  size_t next_ = 0;
};

// Tests one WHERE condition. A property the object lacks makes it false whatever the operator, so
// even <> does not match. A stored integer and an unquoted literal compare as numbers; everything
// else compares as text without case, where the ordering operators are false.
bool matches(const sim::WmiObject& o, const WqlCondition& c) {
  const sim::WmiProperty* p = o.find(c.property);
  if (!p) return false;
  if (auto i = std::get_if<int64_t>(&p->value); i && !c.literalIsString) {
    int64_t lit = 0;
    try {
      // stoll throws on a literal that does not start with a number or does not fit 64 bits. The
      // condition is then false, and no exception leaves through the COM call.
      lit = std::stoll(c.literal);
    } catch (...) {
      return false;
    }
    if (c.op == "=") return *i == lit;
    if (c.op == "<>" || c.op == "!=") return *i != lit;
    if (c.op == "<") return *i < lit;
    if (c.op == ">") return *i > lit;
    if (c.op == "<=") return *i <= lit;
    if (c.op == ">=") return *i >= lit;
    return false;
  }
  const std::string v = valueText(p->value);
  const bool equal = strcasecmp(v.c_str(), c.literal.c_str()) == 0;
  if (c.op == "=") return equal;
  if (c.op == "<>" || c.op == "!=") return !equal;
  if (c.op == "LIKE") {
    // '%' stands for any run of characters; the rest compares without case.
    const std::string pat = lower(c.literal), val = lower(v);
    // star is the place of the latest '%' in the pattern, and mark is where its run ends in the
    // value for now. On a mismatch the run takes in one more character and matching resumes after
    // the '%'. For "%b" on "ab", 'b' fails against 'a', mark goes from 0 to 1, and 'b' then
    // matches.
    size_t pi = 0, vi = 0, star = std::string::npos, mark = 0;
    while (vi < val.size()) {
      // '_' stands for exactly one character, whichever it is.
      if (pi < pat.size() && (pat[pi] == val[vi] || pat[pi] == '_')) {
        ++pi;
        ++vi;
      } else if (pi < pat.size() && pat[pi] == '%') {
        star = pi++;
        mark = vi;
      } else if (star != std::string::npos) {
        pi = star + 1;
        vi = ++mark;
      } else {
        return false;
      }
    }
    while (pi < pat.size() && pat[pi] == '%') ++pi;
    // Pattern left over here means that the value ended too soon; trailing '%' signs were skipped
    // above because they may match nothing.
    return pi == pat.size();
  }
  return false;
}

// Lets ExecQuery tell a class that does not exist (WBEM_E_INVALID_CLASS) from one that merely has
// no instances (an empty result). A class with an object in the namespace is known by that alone;
// the lists add the ones that may be empty.
bool knownClass(const sim::WmiNamespace& ns, const std::string& space, const std::string& cls) {
  static const char* cimv2[] = {"Win32_DiskDrive",      "Win32_PnPEntity",
                                "Win32_SCSIController", "Win32_SCSIControllerDevice",
                                "Win32_PnPDevice",      "Win32_BIOS",
                                "Win32_Processor",      "Win32_BaseBoard",
                                "Win32_PhysicalMemory", "Win32_OperatingSystem",
                                "Win32_ComputerSystem", "Win32_DiskPartition",
                                "Win32_LogicalDisk",    "Win32_Volume",
                                "Win32_VideoController"};
  static const char* storage[] = {"MSFT_PhysicalDisk", "MSFT_Disk", "MSFT_Partition", "MSFT_Volume"};
  for (const auto& o : ns.objects)
    if (strcasecmp(o.className.c_str(), cls.c_str()) == 0) return true;
  // An exact comparison is enough because ConnectServer has already lowered the path and turned
  // its slashes. Any other namespace is checked against the storage list.
  if (space == "root\\cimv2") {
    for (const char* c : cimv2)
      if (strcasecmp(c, cls.c_str()) == 0) return true;
  } else {
    for (const char* c : storage)
      if (strcasecmp(c, cls.c_str()) == 0) return true;
  }
  return false;
}

// Bound to one namespace path in the form ConnectServer normalises it to. The path is kept and not
// the namespace itself, which each query looks up again.
class Services : public ComObject<IWbemServices> {
 public:
  Services(std::shared_ptr<sim::Machine> m, std::string space)
      : ComObject({IID_IWbemServices}), machine_(std::move(m)), space_(std::move(space)) {}

  // Works out the whole result before returning; the enumerator only hands it out. The checks go
  // from language to syntax, namespace, an error set for the class and the existence of the class,
  // and the first one that fails decides the code.
  HRESULT ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*,
                    IEnumWbemClassObject** result) override {
    if (!result || !language || !query) return WBEM_E_INVALID_PARAMETER;
    *result = nullptr;
    if (strcasecmp(text(language).c_str(), "WQL") != 0) return WBEM_E_INVALID_QUERY_TYPE;
    const auto q = parseWql(text(query));
    if (!q) return WBEM_E_INVALID_QUERY;
    const auto ns = sim::wmiNamespace(*machine_, space_);
    if (!ns) return WBEM_E_INVALID_NAMESPACE;
    const std::string cls = q->kind == WqlQuery::Kind::Select ? q->className : q->sourceClass;
    // The map is searched with a lower-case name, so its keys must be lower case. The lookup
    // precedes knownClass, so an error can be set even for a class the namespace does not know.
    if (auto it = machine_->wmi().queryErrors.find(lower(cls)); it != machine_->wmi().queryErrors.end())
      return it->second;
    if (!knownClass(*ns, space_, cls)) return WBEM_E_INVALID_CLASS;

    std::vector<sim::WmiObject> found;
    if (q->kind == WqlQuery::Kind::Select) {
      for (const auto& o : ns->objects) {
        if (strcasecmp(o.className.c_str(), cls.c_str()) != 0) continue;
        // all_of is true for an empty list, so a SELECT without WHERE returns every object of the
        // class.
        if (std::all_of(q->where.begin(), q->where.end(), [&](const WqlCondition& c) { return matches(o, c); }))
          found.push_back(o);
      }
      *result = new Enumerator(machine_, std::move(found), q->properties);
      return WBEM_S_NO_ERROR;
    }

    // Positions in ns->objects are kept and not copies, because the walk over the associations
    // compares and looks up by position.
    std::vector<size_t> sources;
    for (size_t i = 0; i < ns->objects.size(); ++i) {
      const auto& o = ns->objects[i];
      const sim::WmiProperty* key = o.find(q->sourceKey);
      if (strcasecmp(o.className.c_str(), cls.c_str()) == 0 && key &&
          sameKeyValue(valueText(key->value), q->sourceValue))
        sources.push_back(i);
    }
    // An object path that names nothing fails when the results are asked for, as WMI does with
    // semi-synchronous queries.
    if (sources.empty()) {
      *result = new Enumerator(machine_, {}, {}, WBEM_E_NOT_FOUND);
      return WBEM_S_NO_ERROR;
    }
    std::vector<size_t> picked;
    for (size_t src : sources) {
      for (const auto& a : ns->associations) {
        // An empty filter lets everything through; when both AssocClass and ResultClass are given,
        // both must hold.
        if (!q->assocClass.empty() && strcasecmp(a.assocClass.c_str(), q->assocClass.c_str()) != 0) continue;
        size_t other;
        // An association is followed from either side: one that joins objects 0 and 3 leads to 3
        // when the source is 0, and to 0 when it is 3.
        if (a.a == src)
          other = a.b;
        else if (a.b == src)
          other = a.a;
        else
          continue;
        if (!q->resultClass.empty() && strcasecmp(ns->objects[other].className.c_str(), q->resultClass.c_str()) != 0)
          continue;
        // An object reached over several associations is returned once, at the place where it was
        // first reached.
        if (std::find(picked.begin(), picked.end(), other) == picked.end()) picked.push_back(other);
      }
    }
    for (size_t i : picked) found.push_back(ns->objects[i]);
    *result = new Enumerator(machine_, std::move(found), {});
    return WBEM_S_NO_ERROR;
  }

 private:
  std::shared_ptr<sim::Machine> machine_;
  std::string space_;
};

class Locator : public ComObject<IWbemLocator> {
 public:
  Locator() : ComObject({IID_IWbemLocator}) {}

  HRESULT ConnectServer(const BSTR resource, const BSTR, const BSTR, const BSTR, LONG, const BSTR, IWbemContext*,
                        IWbemServices** services) override {
    if (!services || !resource) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    // Tested before the machine is consulted, so a thread that has not initialised COM gets this
    // code whatever state the machine is in.
    if (!platform::com::threadInitialized()) return CO_E_NOTINITIALIZED;
    auto m = platform::machine();
    if (!m) return WBEM_E_TRANSPORT_FAILURE;
    if (m->wmi().connectError) return m->wmi().connectError;
    std::string space = lower(text(resource));
    for (char& c : space)
      if (c == '/') c = '\\';
    if (space.rfind("\\\\.\\", 0) == 0) space = space.substr(4);
    // Looked up only so that a bad path fails at connect time; the services object repeats the
    // lookup for each query.
    if (!sim::wmiNamespace(*m, space)) return WBEM_E_INVALID_NAMESPACE;
    *services = new Services(m, space);
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

// Only the locator needs a class id here, since services come from ConnectServer and enumerators
// from ExecQuery.
void registerClasses() {
  platform::com::registerClassOf<Locator>(CLSID_WbemLocator);
}

}  // namespace platform::wbem
