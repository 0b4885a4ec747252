/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* A console reporter that also keeps each benchmark's median time per
 * iteration over its repetitions, for the summary a benchmark prints. */

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class CollectingReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns (const std::vector<Run> &runs) override
  {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime ();
    ConsoleReporter::ReportRuns (runs);
  }

  std::map<std::string, double> nanoseconds;
};
