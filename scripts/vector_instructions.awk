# Reads `objdump -d --no-show-raw-insn` output and prints "function<TAB>instruction" for every
# instruction that uses the x87, MMX, SSE or AVX state: a vector or x87 register operand, or an
# x87/MMX/SSE-state mnemonic (x87 memory forms name no register). Shared by
# scripts/check_no_vector.sh (host objects) and scripts/check_image.sh (the kernel image).
/^[0-9a-f]+ <.*>:$/ { fn = $2; gsub(/^<|>:$/, "", fn); next }
/^ *[0-9a-f]+:\t/ {
    line = $0; sub(/^ *[0-9a-f]+:\t/, "", line)
    n = split(line, w, /[ \t]+/); m = w[1]
    if (m ~ /^(lock|rep|repz|repnz|repe|repne|notrack|bnd|data16|addr32|cs|ds|es|ss|fs|gs)$/ && n > 1) m = w[2]
    if (line ~ /%([xyz]mm[0-9]|mm[0-7]|st([^a-z]|$)|k[0-7]([^0-9]|$))/ || m ~ /^(f[a-z0-9]*|emms|femms|v?ldmxcsr|v?stmxcsr|xsave[a-z0-9]*|xrstor[a-z0-9]*)$/)
        print fn "\t" line
}
