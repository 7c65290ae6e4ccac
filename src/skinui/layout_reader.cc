/*
 * Builds a Layout from window XML in one pass. pugixml parses the text, the root Window's
 * attributes fill WindowAttributes, Font children fill the font table, and the one remaining child
 * becomes the control tree. A Reader carries the control count and the first error across the
 * whole walk. Each step returns false or null on failure, and ReadLayout turns that into a result
 * holding only the message. Controls are made from element names and configured through their own
 * SetAttribute, so each control class decides which attributes it accepts.
 */
#include "skinui/layout_reader.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "skinui/button.h"
#include "skinui/container.h"
#include "skinui/edit.h"
#include "skinui/label.h"
#include "skinui/option.h"
#include "skinui/progress.h"

namespace skinui {
namespace {

// Element names map to control classes; "Container" is a vertical layout, the same as
// VerticalLayout. An unknown name yields null, which ReadControl reports.
std::unique_ptr<Control> MakeControl(std::string_view element) {
  if (element == "VerticalLayout" || element == "Container") return std::make_unique<Container>(Container::Direction::kVertical);
  if (element == "HorizontalLayout") return std::make_unique<Container>(Container::Direction::kHorizontal);
  if (element == "Label") return std::make_unique<Label>();
  if (element == "Button") return std::make_unique<Button>();
  if (element == "Option") return std::make_unique<Option>();
  if (element == "Edit") return std::make_unique<Edit>();
  if (element == "Progress") return std::make_unique<Progress>();
  return nullptr;
}

// State shared by the whole read: the number of controls visited so far and the first error
// message.
struct Reader {
  int controls = 0;
  std::string error;

  // Only the first message is kept, so the log shows the failure that stopped the read; returning
  // false lets callers write return Fail(...).
  bool Fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  bool ReadSize(std::string_view value, Size& out) {
    auto v = ParseIntList(value, 2, 2);
    // Both numbers must be present and non-negative: "800,600" is accepted, but "800" and "-1,5"
    // are not.
    if (!v || (*v)[0] < 0 || (*v)[1] < 0) return false;
    out = Size{(*v)[0], (*v)[1]};
    return true;
  }

  bool ReadWindow(const pugi::xml_node& node, WindowAttributes& w) {
    for (const pugi::xml_attribute& a : node.attributes()) {
      std::string_view name = a.name(), value = a.value();
      bool ok = true;
      if (name == "size") ok = ReadSize(value, w.size);
      else if (name == "mininfo") ok = ReadSize(value, w.min_size);
      else if (name == "maxinfo") ok = ReadSize(value, w.max_size);
      else if (name == "roundcorner") ok = ReadSize(value, w.round_corner);
      else if (name == "caption") {
        auto v = ParseIntList(value, 4, 4);
        ok = v && (*v)[0] >= 0 && (*v)[1] >= 0 && (*v)[2] >= 0 && (*v)[3] >= 0;
        if (ok) w.caption = Rect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
      } else if (name == "bktrans" || name == "showshadow") {
        auto v = ParseBool(value);
        ok = v.has_value();
        if (ok) (name == "bktrans" ? w.transparent : w.shadow) = *v;
      } else if (name == "shadowsize" || name == "shadowdarkness") {
        auto v = ParseInt(value);
        // Shadow size must lie in 0..64 and darkness in 0..100.
        ok = v && *v >= 0 && *v <= (name == "shadowsize" ? 64 : 100);
        if (ok) (name == "shadowsize" ? w.shadow_size : w.shadow_darkness) = *v;
      } else if (name == "shadowcolor") {
        auto v = ParseColor(value);
        ok = v.has_value();
        if (ok) w.shadow_color = *v;
      } else {
        // Window attributes are a closed set; an unknown one ends the read at once.
        return Fail(fmt::format("Window: unknown attribute '{}'", name));
      }
      if (!ok) return Fail(fmt::format("Window: bad value '{}' for '{}'", value, name));
    }
    // Size is the only required attribute; its default of 0×0 fails here.
    if (w.size.width <= 0 || w.size.height <= 0) return Fail("Window: 'size' missing or empty");
    return true;
  }

  bool ReadFont(const pugi::xml_node& node, Layout& layout) {
    FontSpec spec;
    int id = -1;
    bool is_default = false;
    for (const pugi::xml_attribute& a : node.attributes()) {
      std::string_view name = a.name(), value = a.value();
      bool ok = true;
      if (name == "id") {
        auto v = ParseInt(value);
        // Font ids run from 0 to 255, and sizes below run from 1 to 256 pixels.
        ok = v && *v >= 0 && *v < 256;
        if (ok) id = *v;
      } else if (name == "name") {
        spec.face = std::string(value);
      } else if (name == "size") {
        auto v = ParseInt(value);
        ok = v && *v > 0 && *v <= 256;
        if (ok) spec.size = *v;
      } else if (name == "bold" || name == "italic" || name == "underline" || name == "default") {
        auto v = ParseBool(value);
        ok = v.has_value();
        if (ok) {
          if (name == "bold") spec.bold = *v;
          else if (name == "italic") spec.italic = *v;
          else if (name == "underline") spec.underline = *v;
          else is_default = *v;
        }
      } else {
        return Fail(fmt::format("Font: unknown attribute '{}'", name));
      }
      if (!ok) return Fail(fmt::format("Font: bad value '{}' for '{}'", value, name));
    }
    if (id < 0) return Fail("Font: 'id' missing");
    if (layout.fonts.count(id)) return Fail(fmt::format("Font: id {} defined twice", id));
    layout.fonts[id] = spec;
    // The first font becomes the default, and a later one marked default="true" takes over: for
    // fonts 3 and 5 with only 5 marked, the default is 5. A first font marked default="false"
    // still becomes the default.
    if (is_default || layout.default_font < 0) layout.default_font = id;
    return true;
  }

  std::unique_ptr<Control> ReadControl(const pugi::xml_node& node, int depth) {
    // The depth limit bounds the recursion below. The counter is raised before the element name is
    // checked, so it counts every element visited anywhere in the document.
    if (depth > kMaxLayoutDepth) { Fail("layout nested too deeply"); return nullptr; }
    if (++controls > kMaxLayoutControls) { Fail("too many controls"); return nullptr; }
    std::unique_ptr<Control> control = MakeControl(node.name());
    if (!control) { Fail(fmt::format("unknown element '{}'", node.name())); return nullptr; }
    for (const pugi::xml_attribute& a : node.attributes()) {
      // Attributes are applied in document order, and the first one the control rejects ends the
      // read with a message naming the element.
      switch (control->SetAttribute(a.name(), a.value())) {
        case AttrResult::kOk:
          break;
        case AttrResult::kUnknown:
          Fail(fmt::format("{}: unknown attribute '{}'", node.name(), a.name()));
          return nullptr;
        case AttrResult::kBadValue:
          Fail(fmt::format("{}: bad value '{}' for '{}'", node.name(), a.value(), a.name()));
          return nullptr;
      }
    }
    auto* container = dynamic_cast<Container*>(control.get());
    for (const pugi::xml_node& child : node.children()) {
      // Text and comment nodes between elements are ignored; only element children are controls.
      if (child.type() != pugi::node_element) continue;
      // A non-container with an element child is an error, so no child is dropped without notice.
      if (!container) { Fail(fmt::format("{} cannot hold '{}'", node.name(), child.name())); return nullptr; }
      std::unique_ptr<Control> c = ReadControl(child, depth + 1);
      if (!c) return nullptr;
      // The child is added only after its whole subtree has been read without error.
      container->Add(std::move(c));
    }
    return control;
  }
};

}  // namespace

LayoutReadResult ReadLayout(std::string_view xml) {
  LayoutReadResult result;
  pugi::xml_document doc;
  // The buffer is always parsed as UTF-8.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    result.error = fmt::format("XML error at offset {}: {}", parsed.offset, parsed.description());
    return result;
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "Window") {
    result.error = "root element is not 'Window'";
    return result;
  }
  auto layout = std::make_unique<Layout>();
  Reader reader;
  // Window attributes are read before any child, so a bad window fails before any control is
  // built.
  if (!reader.ReadWindow(root, layout->window)) {
    result.error = reader.error;
    return result;
  }
  // Font elements may come before or after the top control; every other element counts toward the
  // single top control.
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "Font") {
      if (!reader.ReadFont(child, *layout)) break;
      continue;
    }
    if (layout->root) {
      reader.Fail(fmt::format("Window holds a second top control '{}'", child.name()));
      break;
    }
    layout->root = reader.ReadControl(child, 1);
    if (!layout->root) break;
  }
  // A window holding only fonts gets its own message, but only when nothing failed earlier.
  if (reader.error.empty() && !layout->root) reader.Fail("Window holds no control");
  // On any error, the partly built layout is dropped and result.layout stays null.
  if (!reader.error.empty()) {
    result.error = reader.error;
    return result;
  }
  result.layout = std::move(layout);
  return result;
}

}  // namespace skinui
