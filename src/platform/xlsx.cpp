// The XLSX reader: zip parts through our zip reader on zlib, XML through pugixml. Element and
// attribute names are matched by their local part, since writers differ in the namespace prefixes
// they use. Nothing here recurses over the XML, so deep nesting cannot exhaust the stack.
#include "platform/xlsx.h"

#include <charconv>
#include <pugixml.hpp>

#include "platform/zip_reader.h"

namespace tovrik {
namespace {

// The largest row number and column a sheet can have.
constexpr int kMaxRow = 1048576;
constexpr int kMaxColumn = 16384;

const std::string kEmpty;

std::string_view localName(const char* name) {
  std::string_view s(name);
  size_t colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

pugi::xml_node firstChild(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
  }
  return {};
}

// An attribute by its local name; with `prefixed` only one written with a namespace prefix
// (the relationship id "r:id" beside a plain "id").
pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local, bool prefixed = false) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name(a.name());
    if (prefixed && name.find(':') == std::string_view::npos) continue;
    if (localName(a.name()) == local) return a;
  }
  return {};
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The text of a string item (<si> or <is>): every <t> run joined, phonetic guides (<rPh>)
// left out. Walks the subtree without recursion.
std::string richText(pugi::xml_node item) {
  std::string out;
  pugi::xml_node n = item.first_child();
  while (n) {
    bool descend = false;
    if (n.type() == pugi::node_element) {
      std::string_view name = localName(n.name());
      if (name == "t") {
        for (pugi::xml_node t = n.first_child(); t; t = t.next_sibling()) {
          if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) out += t.value();
        }
      } else if (name != "rPh") {
        descend = static_cast<bool>(n.first_child());
      }
    }
    if (descend) {
      n = n.first_child();
      continue;
    }
    while (n != item && !n.next_sibling()) n = n.parent();
    if (n == item) break;
    n = n.next_sibling();
  }
  return out;
}

// A whole decimal number in [1, max]; 0 otherwise.
int boundedNumber(std::string_view s, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > max) return 0;
  return v;
}

// The directory of a part name, with its final "/" ("xl/" for "xl/workbook.xml").
std::string_view partDir(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// The part a relationship target names: absolute from the package root when it begins with
// "/", otherwise relative to the directory of the part that holds the relationship.
std::string resolveTarget(std::string_view source, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(partDir(source)) + std::string(target);
  std::vector<std::string> segments;
  for (size_t pos = 0; pos <= joined.size();) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    std::string seg = joined.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(std::move(seg));
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

// "xl/_rels/workbook.xml.rels" for "xl/workbook.xml"; "_rels/.rels" for the package.
std::string relsPartFor(std::string_view part) {
  std::string_view dir = partDir(part);
  return std::string(dir) + "_rels/" + std::string(part.substr(dir.size())) + ".rels";
}

struct Relationship {
  std::string id, type, target;
};

}  // namespace

int xlsxColumnNumber(std::string_view letters) {
  if (letters.empty() || letters.size() > 3) return 0;
  int n = 0;
  for (char c : letters) {
    if (c < 'A' || c > 'Z') return 0;
    n = n * 26 + (c - 'A' + 1);
  }
  return n <= kMaxColumn ? n : 0;
}

const std::string& XlsxRow::cell(int column) const {
  for (const auto& c : cells) {
    if (c.column == column) return c.text;
  }
  return kEmpty;
}

const std::string& XlsxRow::cell(std::string_view column) const {
  int n = xlsxColumnNumber(column);
  return n ? cell(n) : kEmpty;
}

struct XlsxWorkbook::Impl {
  std::string label;
  ZipArchive zip;
  struct SheetRef {
    std::string name;
    std::string relId;
  };
  std::vector<SheetRef> sheets;
  std::vector<Relationship> workbookRels;
  std::string workbookPart;
  std::vector<std::string> sharedStrings;

  // A reader over an archive just opened; one that did not open is an error naming `label`.
  static std::pair<std::unique_ptr<Impl>, Error> over(std::pair<ZipArchive, Error> opened,
                                                      const std::string& label) {
    auto [zip, err] = std::move(opened);
    if (err) return {nullptr, Error::make("open " + label + ": " + err.text())};
    auto impl = std::make_unique<Impl>();
    impl->label = label;
    impl->zip = std::move(zip);
    return {std::move(impl), Error()};
  }

  Error fail(const std::string& what) const { return Error::make("xlsx " + label + ": " + what); }

  // The bytes of one part, at most kXlsxMaxPartBytes of them.
  std::pair<std::string, Error> readPart(const std::string& name) const {
    const ZipArchive::Entry* entry = zip.find(name);
    if (!entry) return {{}, fail("no part " + name)};
    auto [data, err] = zip.read(*entry, kXlsxMaxPartBytes);
    if (err) return {{}, fail(name + ": " + err.text())};
    return {std::move(data), Error()};
  }

  bool hasPart(const std::string& name) const { return zip.find(name) != nullptr; }

  // Reads and parses one XML part into `doc`, which then points into `text`; its root
  // element must be `root`, so a part of another kind is not taken for an empty one.
  Error readXml(const std::string& name, std::string_view root, std::string& text,
                pugi::xml_document& doc) const {
    auto [data, err] = readPart(name);
    if (err) return err;
    text = std::move(data);
    pugi::xml_parse_result parsed = doc.load_buffer_inplace(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed) {
      return fail(name + ": malformed XML at byte " + std::to_string(parsed.offset) + ": " +
                  parsed.description());
    }
    if (localName(doc.document_element().name()) != root) {
      return fail(name + ": no <" + std::string(root) + "> element");
    }
    return {};
  }

  // The relationships of a part; a part without a relationships part has none.
  std::pair<std::vector<Relationship>, Error> relationships(const std::string& part) const {
    const std::string rels = relsPartFor(part);
    std::vector<Relationship> out;
    if (!hasPart(rels)) return {out, {}};
    std::string text;
    pugi::xml_document doc;
    if (Error err = readXml(rels, "Relationships", text, doc)) return {out, err};
    pugi::xml_node root = doc.document_element();
    for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
      if (r.type() != pugi::node_element || localName(r.name()) != "Relationship") continue;
      out.push_back({attribute(r, "Id").value(), attribute(r, "Type").value(),
                     resolveTarget(part, attribute(r, "Target").value())});
    }
    return {out, {}};
  }

  Error loadWorkbook() {
    auto [rootRels, err] = relationships("");
    if (err) return err;
    for (const auto& r : rootRels) {
      if (endsWith(r.type, "/officeDocument")) workbookPart = r.target;
    }
    if (workbookPart.empty() || !hasPart(workbookPart)) workbookPart = "xl/workbook.xml";
    if (!hasPart(workbookPart)) return fail("not a workbook: no part " + workbookPart);

    std::string text;
    pugi::xml_document doc;
    if (Error e = readXml(workbookPart, "workbook", text, doc)) return e;
    pugi::xml_node list = firstChild(doc.document_element(), "sheets");
    for (pugi::xml_node s = list.first_child(); s; s = s.next_sibling()) {
      if (s.type() != pugi::node_element || localName(s.name()) != "sheet") continue;
      sheets.push_back({attribute(s, "name").value(), attribute(s, "id", true).value()});
    }

    auto [rels, relErr] = relationships(workbookPart);
    if (relErr) return relErr;
    workbookRels = std::move(rels);
    return loadSharedStrings();
  }

  Error loadSharedStrings() {
    std::string part;
    for (const auto& r : workbookRels) {
      if (endsWith(r.type, "/sharedStrings")) part = r.target;
    }
    if (part.empty() || !hasPart(part)) return {};  // a workbook may have no shared strings
    std::string text;
    pugi::xml_document doc;
    if (Error err = readXml(part, "sst", text, doc)) return err;
    pugi::xml_node sst = doc.document_element();
    for (pugi::xml_node si = sst.first_child(); si; si = si.next_sibling()) {
      if (si.type() == pugi::node_element && localName(si.name()) == "si") {
        sharedStrings.push_back(richText(si));
      }
    }
    return {};
  }

  // The text of one cell element, or an error for a shared string that is not there.
  std::pair<std::string, Error> cellText(pugi::xml_node c, const std::string& ref) const {
    std::string_view type = attribute(c, "t").value();
    if (type == "inlineStr") return {richText(firstChild(c, "is")), {}};
    std::string_view v = firstChild(c, "v").text().get();
    if (type == "s") {
      size_t index = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), index);
      if (ec != std::errc() || end != v.data() + v.size() || index >= sharedStrings.size()) {
        return {{}, Error::make("cell " + ref + ": no shared string \"" + std::string(v) + "\"")};
      }
      return {sharedStrings[index], {}};
    }
    if (type == "b") {
      if (v == "1") return {"TRUE", {}};
      if (v == "0") return {"FALSE", {}};
    }
    // Numbers, formula results, errors and dates: the text as written.
    return {std::string(v), {}};
  }

  Error readRows(pugi::xml_node sheetData, std::vector<XlsxRow>& rows) const {
    int rowNumber = 0;
    for (pugi::xml_node r = sheetData.first_child(); r; r = r.next_sibling()) {
      if (r.type() != pugi::node_element || localName(r.name()) != "row") continue;
      pugi::xml_attribute rAttr = attribute(r, "r");
      if (rAttr) {
        rowNumber = boundedNumber(rAttr.value(), kMaxRow);
        if (!rowNumber) return Error::make(std::string("bad row number \"") + rAttr.value() + "\"");
      } else if (++rowNumber > kMaxRow) {
        return Error::make("more rows than a sheet can hold");
      }
      XlsxRow row;
      row.number = rowNumber;
      int column = 0;
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || localName(c.name()) != "c") continue;
        std::string_view ref = attribute(c, "r").value();
        if (!ref.empty()) {
          size_t letters = ref.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
          column = xlsxColumnNumber(ref.substr(0, letters));
          if (!column || letters == std::string_view::npos ||
              !boundedNumber(ref.substr(letters), kMaxRow)) {
            return Error::make("row " + std::to_string(rowNumber) + ": bad cell reference \"" +
                               std::string(ref) + "\"");
          }
        } else if (++column > kMaxColumn) {
          return Error::make("row " + std::to_string(rowNumber) + ": too many cells");
        }
        auto [text, err] =
            cellText(c, ref.empty() ? "in row " + std::to_string(rowNumber) : std::string(ref));
        if (err) return err;
        if (!text.empty()) row.cells.push_back({column, std::move(text)});
      }
      if (!row.cells.empty()) rows.push_back(std::move(row));
    }
    return {};
  }
};

XlsxWorkbook::XlsxWorkbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XlsxWorkbook::~XlsxWorkbook() = default;

std::pair<std::unique_ptr<XlsxWorkbook>, Error> XlsxWorkbook::load(std::unique_ptr<Impl> impl) {
  if (Error err = impl->loadWorkbook()) return {nullptr, err};
  return {std::unique_ptr<XlsxWorkbook>(new XlsxWorkbook(std::move(impl))), Error()};
}

std::pair<std::unique_ptr<XlsxWorkbook>, Error> XlsxWorkbook::open(const std::string& path) {
  auto [impl, err] = Impl::over(ZipArchive::openFile(path), path);
  if (err) return {nullptr, err};
  return load(std::move(impl));
}

std::pair<std::unique_ptr<XlsxWorkbook>, Error> XlsxWorkbook::openBytes(std::string bytes,
                                                                        const std::string& label) {
  auto [impl, err] = Impl::over(ZipArchive::open(std::move(bytes)), label);
  if (err) return {nullptr, err};
  return load(std::move(impl));
}

std::vector<std::string> XlsxWorkbook::sheetNames() const {
  std::vector<std::string> names;
  for (const auto& s : impl_->sheets) names.push_back(s.name);
  return names;
}

bool XlsxWorkbook::hasSheet(std::string_view name) const {
  for (const auto& s : impl_->sheets) {
    if (s.name == name) return true;
  }
  return false;
}

std::pair<XlsxSheet, Error> XlsxWorkbook::sheet(std::string_view name) const {
  XlsxSheet out;
  out.name = std::string(name);
  const Impl::SheetRef* ref = nullptr;
  for (const auto& s : impl_->sheets) {
    if (s.name == name) {
      ref = &s;
      break;
    }
  }
  if (!ref) return {std::move(out), impl_->fail("no sheet named \"" + out.name + "\"")};
  std::string part;
  for (const auto& r : impl_->workbookRels) {
    if (r.id == ref->relId) part = r.target;
  }
  if (part.empty()) {
    return {std::move(out), impl_->fail("sheet \"" + out.name + "\" has no part in the workbook")};
  }
  std::string text;
  pugi::xml_document doc;
  if (Error err = impl_->readXml(part, "worksheet", text, doc)) return {std::move(out), err};
  pugi::xml_node data = firstChild(doc.document_element(), "sheetData");
  if (Error err = impl_->readRows(data, out.rows)) {
    return {std::move(out), impl_->fail(part + ": " + err.text())};
  }
  return {std::move(out), Error()};
}

}  // namespace tovrik
