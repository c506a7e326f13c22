// quorvalent-mcp: the MCP server on standard input and output.
int main() { return 0; }
