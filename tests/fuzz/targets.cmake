# The fuzz targets. Each <name> has its body in <name>_body.cpp, its seed
# corpus in corpus/<name>/, crashes kept in regressions/<name>/, and runs
# against the libraries in QUORBEN_FUZZ_LIBS_<name>. tests/fuzz builds
# <name>_fuzz from each (`fuzz` preset), tests/unit/fuzz replays every corpus
# and kept crash in the normal build, and run_short.sh fuzzes each a while.
set(QUORBEN_FUZZ_TARGETS slip_decoder loader_answers telnet_codec rfc2217_client ini_document)

set(QUORBEN_FUZZ_LIBS_slip_decoder zantool_protocol)
set(QUORBEN_FUZZ_LIBS_loader_answers zantool)
set(QUORBEN_FUZZ_LIBS_telnet_codec zantool_serial)
set(QUORBEN_FUZZ_LIBS_rfc2217_client zantool_serial)
set(QUORBEN_FUZZ_LIBS_ini_document quorben_config)

# The scripted server of rfc2217_client steps in at the client's poll().
set(QUORBEN_FUZZ_LINK_rfc2217_client -Wl,--wrap=poll)
