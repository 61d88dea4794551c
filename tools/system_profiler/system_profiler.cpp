// Stand-in for the system profiler: answers "-xml SPDisplaysDataType" with the graphics
// processor and display of a supported Mac, as an XML property list.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kDisplaysReport = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<array>
	<dict>
		<key>_dataType</key>
		<string>SPDisplaysDataType</string>
		<key>_items</key>
		<array>
			<dict>
				<key>_name</key>
				<string>Built-in Graphics</string>
				<key>sppci_model</key>
				<string>Built-in Graphics</string>
				<key>spdisplays_vram</key>
				<string>1536 MB</string>
				<key>spdisplays_ndrvs</key>
				<array>
					<dict>
						<key>_name</key>
						<string>Built-in Display</string>
						<key>_spdisplays_resolution</key>
						<string>2560 x 1600 @ 60.00Hz</string>
						<key>spdisplays_main</key>
						<string>spdisplays_yes</string>
					</dict>
				</array>
			</dict>
		</array>
	</dict>
</array>
</plist>
)";

}  // namespace

int main(int argc, char** argv) {
  bool xml = false, displays = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-xml") == 0)
      xml = true;
    else if (std::strcmp(argv[i], "SPDisplaysDataType") == 0)
      displays = true;
  }
  if (!xml || !displays) {
    std::fprintf(stderr, "usage: system_profiler -xml SPDisplaysDataType\n");
    return 1;
  }
  std::fputs(kDisplaysReport, stdout);
  return 0;
}
