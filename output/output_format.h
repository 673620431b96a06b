// The formats kx2740 writes a read's records in: CSV or JSON lines, or the
// built-in workbook (.xlsx).
#pragma once

enum class OutputFormat { Csv, Json, Xlsx };
