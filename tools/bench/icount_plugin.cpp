// A TCG plugin for user-mode emulation that counts the guest's instructions
// exactly: every translated block adds its instruction count each time it
// runs. With mark=ADDRESS it also records the running count each time the
// block at ADDRESS starts (a function the guest calls between the steps it
// wants measured). At exit it writes, through QEMU's log (-d plugin -D FILE):
//   mark <count>       one line per mark, in order
//   total <count>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <qemu-plugin.h>
}

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

namespace {

uint64_t executed;
uint64_t mark_address;
bool mark_given;
std::vector<uint64_t> marks;

void on_mark(unsigned int, void *)
{
	marks.push_back(executed);
}

void on_translate(qemu_plugin_id_t, struct qemu_plugin_tb *tb)
{
	qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed,
						 qemu_plugin_tb_n_insns(tb));
	if (mark_given && qemu_plugin_tb_vaddr(tb) == mark_address)
		qemu_plugin_register_vcpu_tb_exec_cb(tb, on_mark, QEMU_PLUGIN_CB_NO_REGS, nullptr);
}

void report_counts(qemu_plugin_id_t, void *)
{
	char line[64];
	for (uint64_t count : marks) {
		std::snprintf(line, sizeof line, "mark %" PRIu64 "\n", count);
		qemu_plugin_outs(line);
	}
	std::snprintf(line, sizeof line, "total %" PRIu64 "\n", executed);
	qemu_plugin_outs(line);
}

} // namespace

extern "C" QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *,
						      int argc, char **argv)
{
	for (int i = 0; i < argc; ++i) {
		if (std::strncmp(argv[i], "mark=", 5) != 0) {
			std::fprintf(stderr, "icount_plugin: unknown argument %s\n", argv[i]);
			return -1;
		}
		mark_address = std::strtoull(argv[i] + 5, nullptr, 0);
		mark_given = true;
	}
	qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
	qemu_plugin_register_atexit_cb(id, report_counts, nullptr);
	return 0;
}
