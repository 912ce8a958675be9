// A console reporter that also keeps the median time of every benchmark named
// "method/case" and ends with a table: each method's median per case and the
// first method's time as a ratio of every other method's, from the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class Ratios : public benchmark::ConsoleReporter {
public:
	Ratios(std::vector<std::string> methods, std::vector<std::string> cases)
		: methods_(std::move(methods)), cases_(std::move(cases))
	{
	}

	void ReportRuns(const std::vector<Run>& runs) override
	{
		for (const Run& r : runs) {
			bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
			bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
			if (!r.error_occurred && (single || median))
				ms_[r.run_name.function_name] =
					r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
		}
		ConsoleReporter::ReportRuns(runs);
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		std::printf("\nmedians in ms, and %s as a ratio of each other method\n%-22s", methods_[0].c_str(), "case");
		for (const std::string& m : methods_)
			std::printf(" %12s", m.c_str());
		for (size_t i = 1; i < methods_.size(); i++)
			std::printf(" %12s", ("/" + methods_[i]).c_str());
		std::printf("\n");
		for (const std::string& c : cases_) {
			std::vector<double> t;
			for (const std::string& m : methods_)
				t.push_back(ms(m + "/" + c));
			if (t[0] <= 0)
				continue;
			std::printf("%-22s", c.c_str());
			for (double v : t)
				std::printf(" %12.3f", v);
			for (size_t i = 1; i < t.size(); i++)
				std::printf(" %12.2f", t[i] > 0 ? t[0] / t[i] : 0.0);
			std::printf("\n");
		}
	}

private:
	double ms(const std::string& name) const
	{
		auto it = ms_.find(name);
		return it == ms_.end() ? 0 : it->second;
	}
	std::vector<std::string> methods_, cases_;
	std::map<std::string, double> ms_;
};
