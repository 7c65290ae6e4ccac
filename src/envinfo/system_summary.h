// The system summary of the diagnosis report: an ordered list of (label, value) rows
// describing the machine and the product. Call GraphicInfoDetector::DetectAndWait before
// building it so that the OpenGL row is filled. Safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "envinfo/display_adapters.h"
#include "envinfo/graphic_info_detector.h"
#include "envinfo/memory_facts.h"
#include "envinfo/product_facts.h"
#include "envinfo/system_files.h"

namespace envinfo {

using SummaryRows = std::vector<std::pair<std::string, std::string>>;

// The "model name" of the first processor in /proc/cpuinfo; empty when there is none.
std::string CpuModelName(const SystemFiles& files);
// "{available >> 30}GB（可用）/ {total rounded up}GB（总内存）"; empty when the total is 0.
std::string MemorySummaryText(const MemoryStatus& status);
// One line per adapter: description "(" driver date ")", joined by line feeds.
std::string AdapterSummaryText(const std::vector<DisplayAdapterInfo>& adapters);

// Rows: "操作系统", "CPU型号", "主板", "内存", "显卡型号", "OpenGL版本", "Zebmart版本",
// "Zebmart路径", "性能配置".
SummaryRows BuildSystemSummary(ProductFacts& facts, const GraphicInfoDetector& graphics);
}  // namespace envinfo
