# Records the module just declared: one line per module on standard output,
# with every library it links or takes headers from, the per-architecture
# and per-bitness lists (_arm, _arm64, _32, _64, ...) added to each list,
# and whether it is a vendor module (LOCAL_VENDOR_MODULE, or
# LOCAL_PROPRIETARY_MODULE, which 8.1's Make takes as the same).
kq_arch_suffixes := arm arm64 x86 x86_64 mips mips64 32 64
kq_with_arch = $(strip $($(1)) $(foreach s,$(kq_arch_suffixes),$($(1)_$(s))))
$(info MODULE $(LOCAL_MODULE)|$(kq_class)|$(strip $(LOCAL_MODULE_STEM))|$(strip $(LOCAL_MODULE_RELATIVE_PATH))|$(strip $(LOCAL_SRC_FILES))|$(strip $(LOCAL_C_INCLUDES))|$(strip $(LOCAL_CFLAGS) $(LOCAL_CPPFLAGS))|$(call kq_with_arch,LOCAL_SHARED_LIBRARIES)|$(strip $(LOCAL_CXX_STL))|$(call kq_with_arch,LOCAL_STATIC_LIBRARIES)|$(call kq_with_arch,LOCAL_WHOLE_STATIC_LIBRARIES)|$(call kq_with_arch,LOCAL_HEADER_LIBRARIES)|$(if $(filter true,$(LOCAL_VENDOR_MODULE) $(LOCAL_PROPRIETARY_MODULE)),true))
