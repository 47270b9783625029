// list as people read it: one line per device within 100 columns (-v adds every attribute with
// its description and unit, -t draws the tree of PCI slot paths), and show.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "output.h"
#include "text.h"

namespace kestrelctl {
namespace {

// Counted as displayWidth counts. Table columns are narrowed towards it and tree device lines are
// cut by it; attribute lines are not limited.
constexpr std::size_t lineLimit = 100;
constexpr std::size_t narrowestCut = 8;  // a column is never cut below this

struct Column {
  std::string heading;
  const Attribute* attribute = nullptr;  // null: one of the device's own columns
};

// The compact columns: the roles' model, serial number and firmware version when the catalogue
// names them, else every attribute that some device answered.
std::vector<Column> attributeColumns(const Catalogue& catalogue, const Json& result) {
  std::vector<Column> columns;
  const Roles& roles = catalogue.roles();
  struct {
    const std::string* role;
    const char* heading;
  } wanted[] = {{&roles.model, "MODEL"}, {&roles.serialNumber, "SERIAL"}, {&roles.firmwareVersion, "FIRMWARE"}};
  for (const auto& w : wanted) {
    if (const Attribute* attribute = catalogue.byRole(*w.role)) columns.push_back({w.heading, attribute});
  }
  // One role found in the catalogue is enough to keep the compact set; roles without an attribute
  // are simply left out.
  if (!columns.empty()) return columns;
  for (const auto& name : result["columns"]) {
    // If byName gives null, the column keeps its heading and deviceCells puts a dash in each row.
    columns.push_back({name.get<std::string>(), catalogue.byName(name.get<std::string>())});
  }
  return columns;
}

// The device is const, so operator[] cannot add a missing key: slotPath has to be present, though
// it may be null, which shows as a dash.
std::string slotText(const Json& device) {
  return device["slotPath"].is_string() ? escapeText(device["slotPath"].get<std::string>()) : "-";
}

// Builds one table row: three fixed cells in the order of printTable's headings, then one cell per
// column. The order of columns must match the heading row.
std::vector<std::string> deviceCells(const Json& device, const std::vector<Column>& columns) {
  std::vector<std::string> row{device["identifier"].get<std::string>(), device["location"].get<std::string>(),
                               slotText(device)};
  for (const Column& column : columns) {
    // Both branches give an iterator of the same attributes object, so the comparison with end()
    // on the next line is valid.
    auto it = column.attribute ? device["attributes"].find(column.attribute->name) : device["attributes"].end();
    std::string cell = it == device["attributes"].end() ? "-" : valueText(*it, column.attribute);
    row.push_back(cell.empty() ? "\"\"" : cell);  // a dash is a value the device did not answer
  }
  // This extra cell makes the row longer than the heading row; fitWidths sizes a column for it and
  // joinRow goes by each row's own length.
  if (device.contains("error")) row.push_back("(" + device["error"]["name"].get<std::string>() + ")");
  return row;
}

// Widths that fit lineLimit: the widest attribute column gives up a column at a time.
std::vector<std::size_t> fitWidths(const std::vector<std::vector<std::string>>& rows, std::size_t fixed) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    // Rows differ in length when some devices carry an error cell, so the widths grow to the
    // longest row.
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], displayWidth(row[c]));
  }
  auto total = [&] {
    // Two spaces stand between neighbouring columns, as joinRow pads them: five columns add 8.
    std::size_t sum = width.empty() ? 0 : 2 * (width.size() - 1);
    for (std::size_t w : width) sum += w;
    return sum;
  };
  // With a total of 104 and attribute columns of 40 and 38, the widths go 39/38, 38/38, 37/38,
  // 37/37, and the loop ends at 100.
  while (total() > lineLimit) {
    // The first `fixed` columns are skipped, so identifiers and locations stay whole. The min
    // keeps the start within the vector when the rows are shorter than that.
    auto widest = std::max_element(width.begin() + static_cast<std::ptrdiff_t>(std::min(fixed, width.size())), width.end());
    // Stops when nothing more may be cut, even if the line is still over the limit; without this
    // the loop would not end.
    if (widest == width.end() || *widest <= narrowestCut) break;
    --*widest;
  }
  return width;
}

std::string joinRow(const std::vector<std::string>& row, const std::vector<std::size_t>& width) {
  std::string line;
  for (std::size_t c = 0; c < row.size(); ++c) {
    std::string cell = fitWidth(row[c], width[c]);
    // The last cell is not padded, which avoids trailing blanks. The width vector needs an entry
    // for each cell of the row.
    line += c + 1 < row.size() ? padRight(cell, width[c] + 2) : cell;
  }
  return line;
}

// Every readable attribute the device answered, one per line: name, value, description.
void printAttributes(const Json& device, const Catalogue& catalogue, const std::string& indent) {
  const Json& attributes = device["attributes"];
  // Two passes: the first formats the values and measures them, the second prints, since the
  // padding depends on the widest entry.
  std::size_t nameWidth = 0, valueWidth = 0;
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& item : attributes.items()) {
    const Attribute* attribute = catalogue.byName(item.key());
    std::string value = valueText(item.value(), attribute);
    // An empty text shows as a pair of quotes, so the line does not look as if the value were
    // missing.
    if (item.value().is_string() && value.empty()) value = "\"\"";
    nameWidth = std::max(nameWidth, displayWidth(item.key()));
    // Capped at 32 so that one long text does not push the descriptions of all other lines far to
    // the right.
    valueWidth = std::max(valueWidth, std::min<std::size_t>(displayWidth(value), 32));
    lines.emplace_back(item.key(), value);
  }
  for (const auto& [name, value] : lines) {
    const Attribute* attribute = catalogue.byName(name);
    std::string description = attribute ? escapeText(attribute->description) : "";
    std::string line = indent + padRight(name, nameWidth + 2) + (description.empty() ? value : padRight(value, valueWidth + 2));
    std::cout << line + description << '\n';
  }
  // An error does not replace the attributes: what was answered is printed first, then the reason.
  if (device.contains("error")) {
    std::cout << indent << "(" << device["error"]["name"].get<std::string>() << ": "
              << device["error"]["meaning"].get<std::string>() << ")\n";
  }
}

void printTable(const Catalogue& catalogue, const Json& result, bool verbose) {
  std::vector<Column> columns = attributeColumns(catalogue, result);
  // Row 0 is the heading, so the device at index i - 1 sits in row i; the verbose loop below
  // relies on this.
  std::vector<std::vector<std::string>> rows{{"DEVICE", "LOCATION", "SLOT"}};
  for (const Column& column : columns) rows[0].push_back(column.heading);
  for (const auto& device : result["devices"]) rows.push_back(deviceCells(device, columns));
  // The 3 is the number of fixed headings above and must change with them.
  std::vector<std::size_t> width = fitWidths(rows, 3);
  if (!verbose) {
    for (const auto& row : rows) std::cout << joinRow(row, width) << '\n';
    return;
  }
  // -v: each device's line, then its attributes below it, a blank line between devices.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (i > 1) std::cout << '\n';
    std::cout << joinRow(rows[i], width) << '\n';
    printAttributes(result["devices"][i - 1], catalogue, "    ");
  }
}

// A node of the slot-path tree: a PCI device-and-function on the way down, maybe a device.
struct Node {
  std::map<unsigned, std::unique_ptr<Node>> children;  // by device-and-function byte
  // These point into the result's JSON, which must outlive the tree.
  std::vector<const Json*> devices;                     // listed devices at this node
};

// "0000:00:E0:00" -> root "0000:00", parts {0xE0, 0x00}; false when not of that form.
bool splitSlotPath(const std::string& path, std::string& root, std::vector<unsigned>& parts) {
  // Seven characters of root, then three per part: "0000:00:E0:00" has 13, so two parts. A bare
  // root passes this test but fails the last one, having no parts.
  if (path.size() < 7 || (path.size() - 7) % 3 != 0) return false;
  root = path.substr(0, 7);
  for (std::size_t at = 7; at < path.size(); at += 3) {
    unsigned value = 0;
    // A failure here can leave parts half filled, so callers should pass a new vector for each
    // path.
    if (path[at] != ':' || std::sscanf(path.substr(at + 1, 2).c_str(), "%2x", &value) != 1) return false;
    parts.push_back(value);
  }
  return !parts.empty();
}

// For example, 0xE0 gives "1c.0": 0xE0 >> 3 is 0x1c and the low three bits are 0.
std::string deviceAndFunction(unsigned byte) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x.%x", (byte >> 3) & 0x1fu, byte & 7u);
  return text;
}

// Draws the children of a node depth first, not the node itself. Devices at a root would therefore
// be lost, but splitSlotPath demands at least one part, so a root has none. The prefix holds the
// bars of the levels above.
void printNode(const Node& node, const std::string& prefix, const Catalogue& catalogue, bool verbose) {
  std::size_t left = node.children.size();
  for (const auto& [byte, child] : node.children) {
    bool last = --left == 0;
    std::string line = prefix + (last ? "\\-" : "+-") + deviceAndFunction(byte);
    // Below the last child no bar is drawn, since no sibling follows to connect to.
    std::string below = prefix + (last ? "   " : "|  ");
    bool first = true;
    for (const Json* device : child->devices) {
      std::string summary = deviceSummary((*device)["attributes"], catalogue);
      std::string text = "  " + (*device)["identifier"].get<std::string>() + "  " +
                         (*device)["location"].get<std::string>() + (summary.empty() ? "" : "  " + summary);
      // The min keeps the unsigned subtraction from wrapping when deep nesting makes the line
      // longer than the limit; fitWidth then gets 0 and returns an empty text.
      std::cout << (first ? line : below + "     ") << fitWidth(text, lineLimit - std::min(lineLimit, line.size()))
                << '\n';
      // The bar continues beside the attributes when the child has children of its own, which are
      // drawn under them.
      if (verbose) printAttributes(*device, catalogue, below + (child->children.empty() ? "    " : "|   "));
      first = false;
    }
    // A node on the way down without a listed device still gets its line, or its children would
    // hang from nothing.
    if (first) std::cout << line << '\n';
    printNode(*child, below, catalogue, verbose);
  }
}

void printTree(const Catalogue& catalogue, const Json& result, bool verbose) {
  std::map<std::string, Node> roots;
  std::vector<const Json*> elsewhere;
  for (const auto& device : result["devices"]) {
    std::string root;
    std::vector<unsigned> parts;
    // Devices without a usable path are kept aside and listed after the trees, so none disappears
    // from the output.
    if (!device["slotPath"].is_string() || !splitSlotPath(device["slotPath"].get<std::string>(), root, parts)) {
      elsewhere.push_back(&device);
      continue;
    }
    // Walks down from the root, creating missing nodes, so devices behind the same bridge share
    // its node. "0000:00:E0:00" ends at child 0x00 of child 0xE0 under root "0000:00".
    Node* node = &roots[root];
    for (unsigned part : parts) {
      auto& child = node->children[part];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    node->devices.push_back(&device);
  }
  for (const auto& [root, node] : roots) {
    std::cout << "[" << root << "]\n";
    printNode(node, " ", catalogue, verbose);
  }
  if (!elsewhere.empty()) {
    std::cout << "(no slot path)\n";
    for (const Json* device : elsewhere) {
      std::string summary = deviceSummary((*device)["attributes"], catalogue);
      std::cout << "  " << (*device)["identifier"].get<std::string>() << "  " << (*device)["location"].get<std::string>()
                << (summary.empty() ? "" : "  " + summary) << '\n';
      if (verbose) printAttributes(*device, catalogue, "      ");
    }
  }
}

}  // namespace

void printList(const Invocation& invocation, const Catalogue& catalogue, const Json& result) {
  if (result.contains("driver")) {
    // A field engineer's first question: is the driver there at all, or are its devices away?
    const Json& driver = result["driver"];
    const std::string guid = driver["interfaceClass"].get<std::string>();
    std::cout << "no devices found\n";
    if (driver["registeredInterfaces"].is_null()) {
      std::cout << "  (could not ask the system which interfaces of the kestrel driver's class " << guid
                << " it knows)\n";
    } else if (driver["registeredInterfaces"].get<long>() == 0) {
      std::cout << "  No interface of the kestrel driver's class " << guid << " is registered on this machine:\n"
                << "  the kestrel driver is not installed, or has never started a device here. Check that it is\n"
                << "  installed (Device Manager, or 'pnputil /enum-drivers') and that the devices are cabled and\n"
                << "  powered.\n";
    } else {
      std::cout << "  " << driver["registeredInterfaces"].get<long>() << " interface(s) of the kestrel driver's class "
                << guid << " are registered on this\n"
                << "  machine, none present now: the driver is installed, its devices are not there. Check the\n"
                << "  cables and the power of the devices, and Device Manager (View, Show hidden devices).\n";
    }
    return;
  }
  if (result["devices"].empty()) {
    std::cout << "no devices match\n";
    return;
  }
  if (invocation.tree) {
    printTree(catalogue, result, invocation.verbose);
  } else {
    printTable(catalogue, result, invocation.verbose);
  }
}

void printShow(const Catalogue& catalogue, const Json& result) {
  const Json& device = result["device"];
  std::cout << device["identifier"].get<std::string>() << "  " << device["location"].get<std::string>() << "  "
            << slotText(device) << '\n';
  printAttributes(device, catalogue, "    ");
}

}  // namespace kestrelctl
